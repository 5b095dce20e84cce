/*
 * Runs one user-management command and turns its outcome into an exit code. The verb and the
 * number of arguments select a branch, which works through one WebUsers object on the data
 * folder's file; add and passwd first get a password by way of AskPassword and ReadLine. Refusals
 * and file errors thrown by WebUsers end in the two catch blocks. Prompts and errors go to
 * standard error, so standard output carries just results, such as the tab-separated list.
 */
#include "web/WebUserCommand.h"

#include "common/DataFolder.h"
#include "common/Error.h"
#include "web/WebUsers.h"

#include <QCoreApplication>
#include <QDir>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <termios.h>
#include <unistd.h>

namespace {

// One line from standard input; with echo off when it is a terminal.
bool ReadLine(const char* prompt, bool terminal, QString& out)
{
    termios saved{};
    if (terminal) {
        std::fprintf(stderr, "%s", prompt);
        std::fflush(stderr);
        tcgetattr(STDIN_FILENO, &saved);
        termios quiet = saved;
        quiet.c_lflag &= ~tcflag_t(ECHO);
        // TCSAFLUSH also throws away input typed before the prompt, so stray keys do not become
        // part of the password.
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    std::string line;
    // False at the end of input with nothing read; a last line without a line break still counts
    // as read.
    const bool got = bool(std::getline(std::cin, line));
    if (terminal) {
        // Echo comes back before returning, whether or not a line was read, or the shell would be
        // left not showing what is typed.
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        std::fprintf(stderr, "\n");
    }
    // Piped input may have CR LF line ends; a CR left in place would make the password invalid.
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    out = QString::fromUtf8(line.data(), qsizetype(line.size()));
    return got;
}

// The new password: twice on a terminal, once from a pipe. Empty when not given.
QString AskPassword()
{
    const bool terminal = isatty(STDIN_FILENO) != 0;
    QString first;
    if (!ReadLine("新密码: ", terminal, first))
        return {};
    if (terminal) {
        QString second;
        // A mismatch gives back an empty password. The callers pass it on, and WebUsers refuses it
        // as shorter than 8 characters, so the command ends with code 1 and the file is not
        // changed.
        if (!ReadLine("再输入一次: ", terminal, second) || second != first) {
            std::fprintf(stderr, "两次输入的密码不一样。\n");
            return {};
        }
    }
    return first;
}

int Usage()
{
    std::fprintf(stderr, "用法: korvel-server --web-user add NAME ROLE | passwd NAME | remove NAME | list\n"
                         "ROLE: listener, supervisor, admin\n");
    return 2;
}

} // namespace

bool IsWebUserCommand(int argc, char** argv)
{
    return argc >= 2 && std::strcmp(argv[1], "--web-user") == 0;
}

int RunWebUserCommand(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // Drops the program name and "--web-user": "--web-user add bob admin" leaves "add", "bob",
    // "admin", hence the size of 3 tested for add.
    const QStringList args = app.arguments().mid(2);
    if (args.isEmpty())
        return Usage();
    web::WebUsers users(DataFolder() + QStringLiteral("/webusers.ini"));
    const QString verb = args[0];
    try {
        if (verb == u"list" && args.size() == 1) {
            for (const web::WebUser& u : users.list())
                std::printf("%s\t%s\n", qPrintable(u.name), qPrintable(web::RoleName(u.role)));
            return 0;
        }
        if (verb == u"add" && args.size() == 3) {
            const auto role = web::ParseRole(args[2]);
            if (!role) {
                std::fprintf(stderr, "角色无效：%s（listener、supervisor 或 admin）\n", qPrintable(args[2]));
                return 1;
            }
            if (!web::ValidUserName(args[1])) {
                std::fprintf(stderr, "用户名无效：只能用1到32个字母、数字或 . _ - @\n");
                return 1;
            }
            // WebUsers::add repeats the name checks; making them here too spares the operator
            // typing a password for a name that will be refused.
            if (users.find(args[1])) {
                std::fprintf(stderr, "用户已存在：%s\n", qPrintable(args[1]));
                return 1;
            }
            const QString password = AskPassword();
            users.add(args[1], *role, password);
            std::printf("已添加用户 %s（%s）\n", qPrintable(args[1]), qPrintable(args[2]));
            return 0;
        }
        if (verb == u"passwd" && args.size() == 2) {
            if (!users.find(args[1])) {
                std::fprintf(stderr, "没有这个用户：%s\n", qPrintable(args[1]));
                return 1;
            }
            users.setPassword(args[1], AskPassword());
            std::printf("已更改用户 %s 的密码\n", qPrintable(args[1]));
            return 0;
        }
        if (verb == u"remove" && args.size() == 2) {
            users.remove(args[1]);
            std::printf("已删除用户 %s\n", qPrintable(args[1]));
            return 0;
        }
    } catch (const web::WebUsersFileError& e) {
        // The derived class has to be caught before KorvelError, or a file error would end with 1
        // instead of 2.
        std::fprintf(stderr, "%s\n", qPrintable(e.message()));
        return 2;
    } catch (const KorvelError& e) {
        std::fprintf(stderr, "%s\n", qPrintable(e.message()));
        return 1;
    }
    // Reached by an unknown verb and by a known one with the wrong number of arguments.
    return Usage();
}
