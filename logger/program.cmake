# The logger program: the testable parts as a library, and the crv executable with the
# start-up code that prepares the default PC before main and powers it on when main asks.
add_library(corvane_logger STATIC ${CMAKE_CURRENT_SOURCE_DIR}/sensor_port.cpp
                                  ${CMAKE_CURRENT_SOURCE_DIR}/metrics_feed.cpp)
corvane_headers(corvane_logger PUBLIC logger)
# The logger stands on the serial library and publishes to the metrics; of the layers under
# serial it uses the platform services alone (ReleaseHostLines, from its stop-signal handler).
target_link_libraries(corvane_logger PUBLIC corvane_readings
                      PRIVATE corvane_serial corvane_metrics corvane_platform corvane_notify)
corvane_warnings(corvane_logger)

# The program over the PC its start-up code prepares (machine/startup); main asks the platform
# to power it on (PowerOnPC) once the command line is checked.
add_executable(crv ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp $<TARGET_OBJECTS:pc_startup>)
target_link_libraries(crv PRIVATE corvane_logger corvane_readings corvane_metrics corvane_platform
                      pc_config Threads::Threads)
corvane_warnings(crv)
