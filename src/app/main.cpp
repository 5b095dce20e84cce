// Program entry of korvel-server.
#include "common/Settings.h"

#include <QApplication>
#include <QDir>
#include <cstdio>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QDir::setCurrent(QCoreApplication::applicationDirPath());
    std::printf("korvel-server: working directory %s\n", qPrintable(QDir::currentPath()));
    return 0;
}
