// Boost.URL's own code, built once into this library (the library is used in its header-only form).
#include <boost/url/src.hpp>
