#pragma once
// Pure helpers of the FTP control protocol: command-line cleaning and splitting, virtual
// path resolution, and the address arguments of PORT/EPRT and the PASV/EPSV replies.
// No sockets here, so every rule can be checked on its own.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ftp::proto {

// Removes Telnet commands from a control line: IAC IP / IAC DM (FF F4 FF F2, which clients
// put before ABOR and STAT), any other two-byte IAC command, three-byte option negotiations
// (IAC WILL/WONT/DO/DONT x), and un-doubles IAC IAC into one FF byte.
std::string StripTelnet(std::string_view line);

struct Command {
    std::string verb; // upper-cased, e.g. "STOR"
    std::string arg;  // everything after the first space, untrimmed except for a trailing CR
};
// Splits a control line (without its LF). The verb is the text up to the first space.
Command ParseCommand(std::string_view line);

// Resolves a client path against the current directory of a virtual, "/"-rooted tree:
// "." and empty pieces vanish, ".." goes up but never above "/". The result starts with
// "/" and has no trailing "/" (except the root itself).
std::string ResolvePath(std::string_view cwd, std::string_view arg);

// The directory text of a 257 reply: the path between double quotes, inner quotes doubled.
std::string QuotedPath(std::string_view path);

struct HostPort {
    std::string address; // textual IPv4 or IPv6 address
    uint16_t port = 0;
};

// PORT h1,h2,h3,h4,p1,p2 -> address and port; nullopt when malformed.
std::optional<HostPort> ParsePort(std::string_view arg);

enum class EprtStatus { Ok, Syntax, Protocol };
// EPRT |proto|address|port| with any delimiter character; proto 1 = IPv4, 2 = IPv6.
// Protocol is returned for a well-formed argument naming another protocol.
EprtStatus ParseEprt(std::string_view arg, HostPort& out);

// The text of a 227 reply, "Entering Passive Mode (h1,h2,h3,h4,p1,p2).", for an IPv4 address.
std::string PasvReply(std::string_view ipv4, uint16_t port);

// The text of an address as the server compares and reports it: an IPv4-mapped IPv6
// address becomes its IPv4 form; everything else is printed canonically.
std::string CanonicalAddress(std::string_view address);
// The address that per-address limits count a client under: an IPv4 address itself, an
// IPv6 address's /64 network ("2001:db8:1:2::/64"), since one host or site holds a whole
// /64 and can take any number of addresses from it.
std::string LimitAddress(std::string_view canonical);

} // namespace ftp::proto
