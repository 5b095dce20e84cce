/*
 * Turns the configuration lines into a listening web server, or into nullptr when the page is not
 * asked for. The port text is checked first, then file names are made absolute, and last the
 * server is built, started and handed to the caller.
 */
#include "web/WebStart.h"

#include "common/Error.h"
#include "common/Settings.h"
#include "common/Text.h"

#include <QDir>

namespace web {

std::unique_ptr<WebServer> StartWebPage(const QStringList& configLines, const QString& programFolder, WebCore core,
                                        QObject* parent)
{
    bool present = false;
    for (const QString& line : configLines) {
        const qsizetype eq = line.indexOf(u'=');
        // Presence is looked for apart from the value, so a bare "WebPort=" goes on to the port
        // check instead of quietly meaning no page. A line that begins with "=" has no key and
        // does not count.
        present = present || (eq > 0 && QStringView(line).left(eq).compare(u"WebPort", Qt::CaseInsensitive) == 0);
    }
    if (!present)
        return nullptr;
    const QString portText = ConfigValue(configLines, QStringLiteral("WebPort"));
    int32_t port = 0;
    if (!TryStrToInt(portText, port) || port < 1 || port > 65535)
        throw KorvelError(QStringLiteral("网页未开启：") + SettingsErrorText(QStringLiteral("WebPort"), portText,
                                                                    QStringLiteral("not a port number (1-65535)")));
    const QDir folder(programFolder);
    const auto file = [&](const QString& key) {
        const QString value = ConfigValue(configLines, key);
        // An empty value stays empty; resolved against the folder it would name the folder itself.
        return value.isEmpty() ? QString() : folder.absoluteFilePath(value);
    };
    WebOptions options;
    options.certificateFile = file(QStringLiteral("TlsCertificate"));
    options.keyFile = file(QStringLiteral("TlsKey"));
    options.usersFile = folder.absoluteFilePath(QStringLiteral("webusers.ini"));
    options.auditFile = folder.absoluteFilePath(QStringLiteral("logs/audit.log"));
    auto server = std::make_unique<WebServer>(options, std::move(core), parent);
    server->start(QHostAddress::Any, quint16(port));
    return server;
}

} // namespace web
