# Build-time settings, compiled into one header. The functions that use them take them as
# parameters, so tests never rebuild to change them; these are only the defaults.
set(TIDEMARK_RDAP_BOOTSTRAP "https://data.iana.org/rdap/dns.json" CACHE STRING
    "Location of IANA's RDAP bootstrap file for DNS")
set(TIDEMARK_US_RDAP "https://rdap.nic.us/" CACHE STRING
    "Base URL of the .us registry's RDAP service (ends in /)")
set(TIDEMARK_SITE "https://norvane.example" CACHE STRING "The maker's web address")
set(TIDEMARK_CHECK_JOBS 128 CACHE STRING
    "How many hosts a check pass checks at once, unless told otherwise")
set(TIDEMARK_TOOLS_PAGE "https://norvane.example/tools" CACHE STRING
    "The maker's tools page, opened when a toast is clicked")
# The maker's name; the product's name and release are project()'s. Everything that names the
# maker, the product or the release (the window, the report, the task, the user agent, the data
# folder) reads them from the generated header, so a rename is one line here.
set(TIDEMARK_COMPANY "Norvane")
# A build of part of the tree (tests/windows) names the product it belongs to before it comes here.
if(NOT TIDEMARK_PRODUCT)
  set(TIDEMARK_PRODUCT "${PROJECT_NAME}")
endif()
string(TOLOWER "${TIDEMARK_COMPANY}" TIDEMARK_COMPANY_ID)
string(TOLOWER "${TIDEMARK_PRODUCT}" TIDEMARK_PRODUCT_ID)
configure_file("${CMAKE_CURRENT_LIST_DIR}/settings.h.in"
               "${PROJECT_BINARY_DIR}/generated/kit/settings.h" @ONLY)
