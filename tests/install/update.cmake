# Repair of installed trees and the per-package check and update.
kst_test(install_update_test
  install_root.cpp
  repair_test.cpp
)
