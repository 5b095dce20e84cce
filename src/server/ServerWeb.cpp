// The web page as an observer of the server core: started from config.ini's WebPort
// line once the SMS log is read, told of new and changed calls and of SMS records, and
// reading the core's SMS records and recordings folder. What the page changes itself
// (notes, deletions) the windows hear of as changes made elsewhere.
#include "server/ServerCore.h"

#include "common/Error.h"
#include "sms/SmsLog.h"
#include "store/RecordStore.h"
#include "web/WebStart.h"

#include <QDir>

void ServerCore::StopWebPage()
{
    delete web_;
    web_ = nullptr;
}

void ServerCore::StartWebPage()
{
    StopWebPage();
    web::WebCore page;
    page.storeOptions = store_->CurrentOptions();
    page.storeOptions.connectionName.clear(); // a connection of its own
    page.recordingsFolder = [] { return GeneralSettings().get()->RecordsPath; };
    page.smsLines = [this] {
        QList<SmsLogLine> lines;
        lines.reserve(smsRecords_.size());
        for (const QStringList& fields : smsRecords_)
            lines.append(SmsLogLine{fields});
        return lines;
    };
    page.callsChangedHere = [this] { emit callsChangedElsewhere(); };
    page.log = [this](const QString& text) { AddLog(text); };
    try {
        web_ = web::StartWebPage(configLines_, QDir::currentPath(), std::move(page), this).release();
    } catch (const std::exception& e) {
        AddLog(ErrorMessage(e));
        return;
    }
    if (!web_)
        return; // no WebPort line: nothing listens
    web::WebServer* server = web_;
    connect(this, &ServerCore::callsChanged, server, [server] { server->callsChanged(); });
    connect(this, &ServerCore::callsChangedElsewhere, server, [server] { server->callsChanged(); });
    connect(this, &ServerCore::smsAdded, server, [server] { server->smsAdded(); });
    AddLog(QStringLiteral("网页已开启：端口 %1（https）").arg(server->port()));
}
