#pragma once
// Starting the web page from config.ini: the optional line WebPort= names the port;
// without it nothing listens. The page uses the FTP server's certificate and key
// (TlsCertificate=, TlsKey=; relative paths against the program folder); without them
// there is no page. webusers.ini and logs/audit.log live in the program folder.
#include "web/WebServer.h"

#include <QStringList>
#include <memory>

namespace web {

// nullptr when config.ini has no WebPort line. Throws KorvelError (in Chinese, for the
// log) when the port is no port number, there is no usable certificate, or the port
// cannot be bound.
std::unique_ptr<WebServer> StartWebPage(const QStringList& configLines, const QString& programFolder, WebCore core,
                                        QObject* parent = nullptr);

} // namespace web
