# korven_label_discovered(<target> <label>...): gives every test that gtest_discover_tests found
# in <target> these labels. The discovery script flattens list-valued properties, so a second
# include file, run after the discovered tests are defined, sets them.
function(korven_label_discovered target)
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake)
  set(labels "${ARGN}")
  file(WRITE ${file}
    "if(${target}_TESTS)\n"
    "  set_tests_properties(\${${target}_TESTS} PROPERTIES LABELS \"${labels}\")\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
endfunction()
