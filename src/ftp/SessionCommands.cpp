// Commands that only inform or set a mode: nothing on disk is touched by any of them.
#include "ftp/Session.h"

namespace ftp {

Reply Session::cmdSyst(const std::string&)
{
    return Reply(215, "UNIX Type: L8");
}

// AUTH, PBSZ and PROT are listed under the same condition by which dispatch() accepts them; keep
// the two in step. Raw() adds nothing, so the text carries its own codes and line ends.
Reply Session::cmdFeat(const std::string&)
{
    if (server_.tls)
        return Reply::Raw("211-Features:\r\n AUTH TLS\r\n AUTH SSL\r\n EPRT\r\n EPSV\r\n PBSZ\r\n PROT\r\n UTF8\r\n"
                          "211 End\r\n");
    return Reply::Raw("211-Features:\r\n EPRT\r\n EPSV\r\n UTF8\r\n211 End\r\n");
}

// The argument is split like a command of its own: "UTF8 ON" gives verb UTF8 and argument ON and
// is accepted, as is a bare "UTF8". "UTF8 OFF" gets 504, any other option 501.
Reply Session::cmdOpts(const std::string& arg)
{
    const proto::Command o = proto::ParseCommand(arg);
    if (o.verb != "UTF8" && o.verb != "UTF-8")
        return Reply(501, "Option not understood.");
    if (o.arg.empty() || proto::ParseCommand(o.arg).verb == "ON")
        return Reply(200, "UTF8 mode is always on.");
    return Reply(504, "UTF8 mode cannot be turned off.");
}

Reply Session::cmdNoop(const std::string&)
{
    return Reply(200, "NOOP ok.");
}

Reply Session::cmdPwd(const std::string&)
{
    return Reply(257, proto::QuotedPath(cwd_) + " is the current directory.");
}

// Only the text of cwd_ changes. Whether the directory exists is not checked; the path matters
// once store() resolves a file name against it.
Reply Session::cmdCwd(const std::string& arg)
{
    if (arg.empty())
        return Reply(501, "Missing directory name.");
    cwd_ = proto::ResolvePath(cwd_, arg);
    return Reply(250, "Directory successfully changed.");
}

Reply Session::cmdCdup(const std::string&)
{
    cwd_ = proto::ResolvePath(cwd_, "..");
    return Reply(250, "Directory successfully changed.");
}

// Nothing is stored, so the type has no effect on how an upload is received. "A N" splits into
// verb A and form N and is accepted; "A T" and "L 7" are known but unsupported (504); "I 8"
// matches no case and ends at 501.
Reply Session::cmdType(const std::string& arg)
{
    const proto::Command t = proto::ParseCommand(arg);
    const std::string form = proto::ParseCommand(t.arg).verb;
    if (t.verb == "I" && t.arg.empty())
        return Reply(200, "Type set to I.");
    if (t.verb == "A" && (t.arg.empty() || form == "N"))
        return Reply(200, "Type set to A.");
    if (t.verb == "L" && t.arg == "8")
        return Reply(200, "Type set to L 8.");
    if (t.verb == "A" || t.verb == "E" || t.verb == "L")
        return Reply(504, "Type not supported.");
    return Reply(501, "Unknown type.");
}

// S is the only mode there is, so accepting it changes no state. B and C are real FTP modes and
// get 504, which tells the client apart from a misspelt argument (501).
Reply Session::cmdMode(const std::string& arg)
{
    const std::string m = proto::ParseCommand(arg).verb;
    if (m == "S")
        return Reply(200, "Mode set to S.");
    if (m == "B" || m == "C")
        return Reply(504, "Only stream mode is supported.");
    return Reply(501, "Unknown mode.");
}

Reply Session::cmdStru(const std::string& arg)
{
    const std::string s = proto::ParseCommand(arg).verb;
    if (s == "F")
        return Reply(200, "Structure set to F.");
    if (s == "R" || s == "P")
        return Reply(504, "Only file structure is supported.");
    return Reply(501, "Unknown structure.");
}

Reply Session::cmdAllo(const std::string&)
{
    return Reply(202, "ALLO command ignored.");
}

// Runs only between transfers, because abortRequested() answers a bare STAT during one. With an
// argument STAT would ask for a listing, so it is refused like LIST.
Reply Session::cmdStat(const std::string& arg)
{
    if (!arg.empty())
        return cmdNotOffered(arg);
    return Reply(211, "Logged in as " + info_.userName + "; no transfer in progress.");
}

Reply Session::cmdSite(const std::string&)
{
    return Reply(500, "Invalid SITE command.");
}

// Shared by many table entries, so the verb comes from verb_, which dispatch() has just set.
Reply Session::cmdNotOffered(const std::string&)
{
    return Reply(502, verb_ + " is not offered: this server only receives uploads.");
}

} // namespace ftp
