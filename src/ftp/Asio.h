#pragma once
// Standalone Asio for the FTP engine. GCC's flow analysis reports possible null
// dereferences inside Asio's scheduler after inlining; they are in the library, not here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#endif
// A standard header first: Asio decides between aligned_alloc/free and operator
// new/delete from a macro of the C++ library's configuration, and every translation
// unit must make the same choice, or memory taken one way is given back the other.
#include <cstdlib>
#include <asio.hpp>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
