// korvel-make-verifier: reads a password from standard input (one line) and prints
// its verifier, the form config.ini keeps in its password line. Used by the run
// script to write a first config.ini.
#include "common/Settings.h"

#include <QCoreApplication>
#include <QTextStream>
#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTextStream in(stdin);
    const QString password = in.readLine();
    if (password.isEmpty()) {
        std::fprintf(stderr, "korvel-make-verifier: empty password\n");
        return 2;
    }
    const QByteArray verifier = MakePasswordVerifier(password).toUtf8();
    std::printf("%s\n", verifier.constData());
    return 0;
}
