#pragma once
// The file an upload is written into: opened exclusively, never through a link, written
// straight from the engine's receive buffer.

#include "ftp/FtpServer.h"

#include <QString>

#include <functional>
#include <memory>
#include <system_error>

// Opens path for writing an upload into: created when missing, emptied, and held
// exclusively (a second opener of the same file, in this or another process, is
// refused) and never through a symbolic link. Returns nullptr with ec set on failure.
// onWriteFailure (may be empty) is called once, on the connection's thread, with the
// text of the first failed write or close. A durable sink flushes the file's data to the
// disk when a completed transfer finishes it.
std::unique_ptr<ftp::Sink> OpenUploadSink(const QString& path, std::error_code& ec,
                                          std::function<void(const QString&)> onWriteFailure = {},
                                          bool durable = false);
