#pragma once
// Standalone Asio for the FTP engine. GCC's flow analysis reports possible null
// dereferences inside Asio's scheduler after inlining; they are in the library, not here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#endif
#include <asio.hpp>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
