# The application module: everything of the app above the core, built once as objects that both
# data/app.so and the app's tests link.
add_library(pevra_app_objects OBJECT
  ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/app_entry.h
  ${CMAKE_CURRENT_SOURCE_DIR}/pevra_application.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/pevra_application.h)
target_include_directories(pevra_app_objects PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(pevra_app_objects PUBLIC pevra_core pevra_engine Qt6::Widgets)
foreach(lib pevra_ui pevra_platform)
  if(TARGET ${lib})
    target_link_libraries(pevra_app_objects PUBLIC ${lib})
  endif()
endforeach()

add_library(app MODULE)
target_link_libraries(app PRIVATE pevra_app_objects)
set_target_properties(app PROPERTIES
  PREFIX "" SUFFIX ".so" OUTPUT_NAME app
  LIBRARY_OUTPUT_DIRECTORY ${PEVRA_DATA_DIR}
  # The engine library lies one level up, next to pevra_native.
  BUILD_RPATH "$ORIGIN/..")
# Every symbol must resolve at link time: a missing one would otherwise surface only when the
# host loads the module, as exit code 1.
target_link_options(app PRIVATE -Wl,-z,defs)
