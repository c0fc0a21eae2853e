// Boost.URL 1.81 is a compiled library that Debian ships as headers only:
// its sources are built here, once, for the whole program. No other
// translation unit may include <boost/url/src.hpp>.
#include <boost/url/src.hpp>
