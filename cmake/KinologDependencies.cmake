# Third-party libraries, found once for the whole build so that every module and test sees the
# same imported targets.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)              # nlohmann_json::nlohmann_json
find_package(ICU REQUIRED COMPONENTS uc i18n)           # ICU::uc ICU::i18n
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)   # PkgConfig::UUID
find_package(OpenSSL 3 REQUIRED)                        # OpenSSL::Crypto
find_package(CURL REQUIRED)                             # CURL::libcurl

# Media: FFmpeg's libraries and TurboJPEG.
pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET libavformat libavcodec libavutil libswscale libswresample)
find_package(libjpeg-turbo CONFIG REQUIRED)             # libjpeg-turbo::turbojpeg

# Faces and on-screen text.
find_package(OpenCV 4 REQUIRED COMPONENTS core imgproc objdetect)
pkg_check_modules(TESSERACT REQUIRED IMPORTED_TARGET tesseract lept)   # PkgConfig::TESSERACT

# Speech. Debian's pocketsphinx.pc names an include folder that does not exist, so the imported
# target is assembled by hand from the folders that do.
pkg_check_modules(POCKETSPHINX REQUIRED pocketsphinx sphinxbase)
add_library(kinolog_pocketsphinx INTERFACE)
foreach(dir IN LISTS POCKETSPHINX_INCLUDE_DIRS)
  if(EXISTS "${dir}")
    target_include_directories(kinolog_pocketsphinx SYSTEM INTERFACE "${dir}")
  endif()
endforeach()
target_link_libraries(kinolog_pocketsphinx INTERFACE ${POCKETSPHINX_LINK_LIBRARIES})
add_library(Kinolog::pocketsphinx ALIAS kinolog_pocketsphinx)
pkg_get_variable(POCKETSPHINX_MODELDIR pocketsphinx modeldir)

# The application.
find_package(Qt6 6.4 REQUIRED COMPONENTS Core Gui Widgets Network DBus Test)

if(KINOLOG_BUILD_TESTS)
  find_package(GTest REQUIRED)                          # GTest::gtest GTest::gmock
  # cpp-httplib for the fake servers of the tests; Debian ships it as a shared library with defines.
  pkg_check_modules(CPPHTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)   # PkgConfig::CPPHTTPLIB
endif()
if(KINOLOG_BUILD_BENCHMARKS)
  find_package(benchmark REQUIRED)                      # benchmark::benchmark
endif()
