// platform_irq_stack_call(sp, entry, stack_segment, fn, arg): the interrupt stack switch.
// Switches the stack pointer to sp, pushes the interrupted stack segment, the interrupted
// stack pointer and the address of the stack table entry on the new stack, calls fn(arg),
// pops the three words, writes the present stack pointer (sp again) through the entry address
// and switches back to the interrupted stack. Gives fn's result.
#if defined(__x86_64__)
    .section platform_resident,"ax",@progbits
    .globl platform_irq_stack_call
    .type platform_irq_stack_call, @function
platform_irq_stack_call:
    .cfi_startproc
    pushq %rbp
    .cfi_def_cfa_offset 16
    .cfi_offset %rbp, -16
    movq %rsp, %rbp
    .cfi_def_cfa_register %rbp
    movq %rsp, %rax        // the interrupted stack pointer
    movq %rdi, %rsp        // onto the interrupt stack
    pushq %rdx             // interrupted stack segment
    pushq %rax             // interrupted stack pointer
    pushq %rsi             // address of the stack table entry
    subq $8, %rsp          // keep the call 16-byte aligned
    movq %r8, %rdi
    call *%rcx
    addq $8, %rsp
    popq %rsi              // address of the entry
    popq %rdx              // interrupted stack pointer
    popq %rcx              // interrupted stack segment
    movq %rsp, (%rsi)      // the entry holds the stack's initial pointer again
    movq %rdx, %rsp        // back onto the interrupted stack
    popq %rbp
    .cfi_def_cfa %rsp, 8
    ret
    .cfi_endproc
    .size platform_irq_stack_call, .-platform_irq_stack_call
#endif
    .section .note.GNU-stack,"",@progbits
