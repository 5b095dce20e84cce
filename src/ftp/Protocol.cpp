/*
 * Turns control-line text into values and builds reply text, keeping no state between calls.
 * Decimal and Split do the strict field parsing that ParsePort and ParseEprt share, and Split also
 * feeds ResolvePath. Malformed PORT and EPRT arguments come back as nullopt or a status, while
 * CanonicalAddress and LimitAddress hand back text Asio cannot parse unchanged.
 */
#include "ftp/Protocol.h"

#include "ftp/Asio.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <vector>

namespace ftp::proto {

namespace {

constexpr unsigned char IAC = 0xFF;
constexpr unsigned char WILL = 0xFB;
constexpr unsigned char DONT = 0xFE;

// Strict unsigned decimal: digits only, at most maxDigits, value <= maxValue.
std::optional<unsigned> Decimal(std::string_view s, size_t maxDigits, unsigned maxValue)
{
    // The length cap counts leading zeros: with maxDigits 3, "007" gives 7 but "0007" is refused.
    if (s.empty() || s.size() > maxDigits)
        return std::nullopt;
    unsigned v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // from_chars stops quietly at the first non-digit, so "12a" is caught only by comparing p with
    // the end.
    if (ec != std::errc() || p != s.data() + s.size() || v > maxValue)
        return std::nullopt;
    return v;
}

// Keeps empty pieces, so callers can count fields: "1,,2" gives three and "" gives one. The pieces
// are views into s and must not outlive it.
std::vector<std::string_view> Split(std::string_view s, char sep)
{
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        size_t pos = s.find(sep, start);
        parts.push_back(s.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
        if (pos == std::string_view::npos)
            return parts;
        start = pos + 1;
    }
}

} // namespace

std::string StripTelnet(std::string_view line)
{
    std::string out;
    out.reserve(line.size());
    for (size_t i = 0; i < line.size(); ++i) {
        const auto c = static_cast<unsigned char>(line[i]);
        if (c != IAC) {
            out.push_back(line[i]);
            continue;
        }
        if (i + 1 >= line.size())
            break; // a lone IAC at the end carries nothing
        const auto cmd = static_cast<unsigned char>(line[i + 1]);
        if (cmd == IAC) {
            out.push_back(line[i]);
            ++i;
        } else if (cmd >= WILL && cmd <= DONT) {
            // With the loop's own ++i this passes three bytes; if the option byte is missing, the
            // loop simply ends.
            i += 2; // option negotiation: IAC, verb, option
        } else {
            ++i; // IP, DM, AO, AYT, ...
        }
    }
    return out;
}

Command ParseCommand(std::string_view line)
{
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    Command c;
    const size_t sp = line.find(' ');
    std::string_view verb = line.substr(0, sp);
    c.verb.reserve(verb.size());
    // toupper is undefined for negative values, which a plain char may hold for bytes from 0x80
    // up.
    for (char ch : verb)
        c.verb.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(ch))));
    if (sp != std::string_view::npos)
        c.arg = std::string(line.substr(sp + 1));
    return c;
}

std::string ResolvePath(std::string_view cwd, std::string_view arg)
{
    // One stack serves both walks, so ".." in arg can remove pieces of cwd: "/a/b" with "../c"
    // leaves a, c and gives "/a/c".
    std::vector<std::string_view> parts;
    auto walk = [&parts](std::string_view path) {
        for (std::string_view piece : Split(path, '/')) {
            if (piece.empty() || piece == ".")
                continue;
            if (piece == "..") {
                if (!parts.empty())
                    parts.pop_back();
                continue;
            }
            parts.push_back(piece);
        }
    };
    if (arg.empty() || arg.front() != '/')
        walk(cwd);
    walk(arg);
    std::string out;
    for (std::string_view p : parts) {
        out.push_back('/');
        out.append(p);
    }
    return out.empty() ? std::string("/") : out;
}

std::string QuotedPath(std::string_view path)
{
    std::string out = "\"";
    for (char ch : path) {
        out.push_back(ch);
        if (ch == '"')
            out.push_back('"');
    }
    out.push_back('"');
    return out;
}

std::optional<HostPort> ParsePort(std::string_view arg)
{
    const auto fields = Split(arg, ',');
    if (fields.size() != 6)
        return std::nullopt;
    unsigned v[6];
    for (size_t i = 0; i < 6; ++i) {
        auto n = Decimal(fields[i], 3, 255);
        if (!n)
            return std::nullopt;
        v[i] = *n;
    }
    HostPort hp;
    hp.address = std::to_string(v[0]) + '.' + std::to_string(v[1]) + '.' + std::to_string(v[2]) + '.'
               + std::to_string(v[3]);
    // Each field is at most 255, so the largest result is 255 * 256 + 255 = 65535 and the cast
    // loses nothing.
    hp.port = static_cast<uint16_t>(v[4] * 256 + v[5]);
    return hp;
}

EprtStatus ParseEprt(std::string_view arg, HostPort& out)
{
    // Also guarantees that front(), back() and the substr below have characters to work on.
    if (arg.size() < 7)
        return EprtStatus::Syntax;
    const char d = arg.front();
    if (d < 33 || d > 126 || arg.back() != d)
        return EprtStatus::Syntax;
    // Without the outer delimiters, "|2|::1|5282|" splits into exactly "2", "::1" and "5282".
    const auto fields = Split(arg.substr(1, arg.size() - 2), d);
    if (fields.size() != 3)
        return EprtStatus::Syntax;
    const auto proto = Decimal(fields[0], 5, 65535);
    if (!proto)
        return EprtStatus::Syntax;
    // Decided before address and port are looked at, since another protocol's address could not be
    // parsed here.
    if (*proto != 1 && *proto != 2)
        return EprtStatus::Protocol;
    const auto port = Decimal(fields[2], 5, 65535);
    if (!port || *port == 0)
        return EprtStatus::Syntax;
    std::error_code ec;
    const std::string text(fields[1]);
    const auto addr = asio::ip::make_address(text, ec);
    if (ec || (*proto == 1) != addr.is_v4())
        return EprtStatus::Syntax;
    // out is written only once every check has passed, so a failure leaves the caller's value as
    // it was.
    out.address = CanonicalAddress(text);
    out.port = static_cast<uint16_t>(*port);
    return EprtStatus::Ok;
}

std::string PasvReply(std::string_view ipv4, uint16_t port)
{
    std::string hosts(ipv4);
    std::replace(hosts.begin(), hosts.end(), '.', ',');
    // High byte first: port 50000 becomes 195,80, as 195 * 256 + 80 = 50000.
    return "Entering Passive Mode (" + hosts + ',' + std::to_string(port / 256) + ',' + std::to_string(port % 256)
         + ").";
}

std::string CanonicalAddress(std::string_view address)
{
    std::error_code ec;
    auto addr = asio::ip::make_address(std::string(address), ec);
    if (ec)
        return std::string(address);
    if (addr.is_v6() && addr.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6()).to_string();
    return addr.to_string();
}

std::string LimitAddress(std::string_view canonical)
{
    std::error_code ec;
    const auto addr = asio::ip::make_address(std::string(canonical), ec);
    // Mapped addresses must not reach the masking below: their first eight bytes are all zero, so
    // every IPv4 client would share one network.
    if (ec || !addr.is_v6() || addr.to_v6().is_v4_mapped())
        return std::string(canonical);
    auto bytes = addr.to_v6().to_bytes();
    // Clears the lower 8 of 16 bytes, so 2001:db8:1:2:3:4:5:6 counts as 2001:db8:1:2::/64.
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return asio::ip::address_v6(bytes).to_string() + "/64";
}

} // namespace ftp::proto
