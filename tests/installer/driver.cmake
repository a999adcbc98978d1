# The install driver's parts: marker, progress, modes, root validation and executable placement.
kst_test(installer_driver_test
  driver_test.cpp
  marker_test.cpp
  modes_test.cpp
  progress_test.cpp
)
target_link_libraries(installer_driver_test PRIVATE kst_installer kst_settings)
