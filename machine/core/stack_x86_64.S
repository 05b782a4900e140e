// pc_switch_call(new_sp, fn, arg): calls fn(arg) with the stack pointer at new_sp (rounded
// down to 16 bytes), then returns on the caller's stack. The caller's stack pointer is kept in
// rbp, which the callee preserves.
#if defined(__x86_64__)
    .text
    .globl pc_switch_call
    .type pc_switch_call, @function
pc_switch_call:
    .cfi_startproc
    pushq %rbp
    .cfi_def_cfa_offset 16
    .cfi_offset %rbp, -16
    movq %rsp, %rbp
    .cfi_def_cfa_register %rbp
    andq $-16, %rdi
    movq %rdi, %rsp
    movq %rdx, %rdi
    call *%rsi
    movq %rbp, %rsp
    popq %rbp
    .cfi_def_cfa %rsp, 8
    ret
    .cfi_endproc
    .size pc_switch_call, .-pc_switch_call
#endif
    .section .note.GNU-stack,"",@progbits
