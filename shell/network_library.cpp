// The compiled parts of Asio (its SSL layer included) and Beast, built once for the whole program:
// every other file that uses a socket sees their declarations only (the shell layer sets
// BOOST_ASIO_SEPARATE_COMPILATION and BOOST_BEAST_SEPARATE_COMPILATION for all its users) instead of
// compiling them again.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
