#pragma once
// What a command handler answers: the reply lines for the client and whether the control
// connection ends after them. The session sends every handler's answer in one place.

#include <string>
#include <string_view>

namespace ftp {

struct Reply {
    std::string text; // whole lines, each ending in CR LF; may be empty
    bool close = false;
    bool startTls = false; // the TLS handshake on the control connection follows the reply

    Reply() = default;
    Reply(int code, std::string_view line) { then(code, line); }

    // One more single-line reply after the ones already here.
    Reply& then(int code, std::string_view line)
    {
        text += std::to_string(code);
        text += ' ';
        text += line;
        text += "\r\n";
        return *this;
    }
    Reply&& closing() &&
    {
        close = true;
        return std::move(*this);
    }
    // Multi-line text as it goes on the wire.
    static Reply Raw(std::string wire)
    {
        Reply r;
        r.text = std::move(wire);
        return r;
    }
    // Ends the connection without a word (the client is gone, or the server stops).
    static Reply Hangup()
    {
        Reply r;
        r.close = true;
        return r;
    }
};

} // namespace ftp
