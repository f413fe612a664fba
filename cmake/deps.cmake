# Every third-party library the build uses, declared once as an imported target under the qm::
# prefix, so packages name the same target and a new dependency is found in one place.
find_package(PkgConfig REQUIRED)
find_package(ZLIB REQUIRED)

pkg_check_modules(QM_DEP_RE2 REQUIRED IMPORTED_TARGET GLOBAL re2)
pkg_check_modules(QM_DEP_CURL REQUIRED IMPORTED_TARGET GLOBAL libcurl)
pkg_check_modules(QM_DEP_UTF8PROC REQUIRED IMPORTED_TARGET GLOBAL libutf8proc)
pkg_check_modules(QM_DEP_LIBZIP REQUIRED IMPORTED_TARGET GLOBAL libzip)
add_library(qm::re2 ALIAS PkgConfig::QM_DEP_RE2)
add_library(qm::curl ALIAS PkgConfig::QM_DEP_CURL)
add_library(qm::utf8proc ALIAS PkgConfig::QM_DEP_UTF8PROC)
add_library(qm::libzip ALIAS PkgConfig::QM_DEP_LIBZIP)
add_library(qm::zlib ALIAS ZLIB::ZLIB)

# Libraries without a pkg-config file: found by name.
function(qm_plain_library target name)
  find_library(QM_DEP_${name}_LIBRARY ${name} REQUIRED)
  add_library(${target} UNKNOWN IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES IMPORTED_LOCATION ${QM_DEP_${name}_LIBRARY})
endfunction()
qm_plain_library(qm::leveldb leveldb)
qm_plain_library(qm::lz4 lz4)
qm_plain_library(qm::crypt crypt)
if(QM_TESTS OR QM_BENCH)
  qm_plain_library(qm::protobuf protobuf)
endif()
