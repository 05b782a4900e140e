# The logger program: the testable parts as a library, and the crv executable with the
# start-up code that powers on the default PC before main.
add_library(corvane_logger STATIC ${CMAKE_CURRENT_SOURCE_DIR}/sensor_port.cpp
                                  ${CMAKE_CURRENT_SOURCE_DIR}/metrics_feed.cpp)
target_include_directories(corvane_logger PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(corvane_logger PUBLIC corvane_readings corvane_serial corvane_metrics)
corvane_warnings(corvane_logger)

# Start-up code goes into the executable only, as an object library, so that its static
# constructor is always linked (a static library member nothing refers to would be dropped).
add_library(pc_startup OBJECT ${CMAKE_SOURCE_DIR}/machine/startup/pc_startup.cpp)
target_include_directories(pc_startup PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(pc_startup PRIVATE pc_machine)
corvane_warnings(pc_startup)

add_executable(crv ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp $<TARGET_OBJECTS:pc_startup>)
target_link_libraries(crv PRIVATE corvane_logger corvane_readings corvane_serial corvane_metrics
                      corvane_irq corvane_platform pc_machine Threads::Threads)
corvane_warnings(crv)

# The end-to-end tests run the crv binary: build it whenever their test binary is built.
function(corvane_e2e_needs_crv)
    if(TARGET test_e2e)
        add_dependencies(test_e2e crv)
    endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL corvane_e2e_needs_crv)
