#pragma once
// The PostgreSQL side of a store test program: one server for the whole program (see
// ScratchPostgres.h), a fresh empty database for each test, and a store's options for
// a database.

#include "store/RecordStore.h"
#include "support/ScratchPostgres.h"

#include <memory>

class PostgresTestCase {
public:
    // From initTestCase: finds or starts the server; false with Error() when there is none.
    bool Start()
    {
        server_ = std::make_unique<ScratchPostgres>();
        return server_->Ok();
    }
    QString Error() const { return server_ ? server_->Error() : QString(); }
    // From cleanupTestCase: a server of the program's own is stopped and removed.
    void Stop() { server_.reset(); }
    // From init: a new empty database; its connection URI.
    QString FreshDatabase() { return server_->FreshDatabase(); }
    ScratchPostgres& Server() { return *server_; }

    // The options of a store on the database of url.
    static RecordStore::Options Options(const QString& url)
    {
        RecordStore::Options o;
        o.storeUrl = url;
        return o;
    }

private:
    std::unique_ptr<ScratchPostgres> server_;
};
