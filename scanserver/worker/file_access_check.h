// The worker's answer to "FileAccessCheck": which of the named files the worker's user can read.
// Readability, not existence: a file that exists in another user's folder, or that its owner
// made unreadable, is not accessible, so the scan server never shows that user its name.
//
// Threads: performFileAccessCheck starts a short detached thread of its own per check, so that
// a slow file system never holds the worker's main thread; the connection serialises output.
#pragma once

#include "clients/scanserver/ipc_connection.h"
#include "platform/plist/value.h"

#include <memory>

namespace tavrel::scanworker {

// The answer {"MessageType": "FileAccessCheck", "Filenames": the readable subset in the order
// asked, "ScanIdentifier": echoed}, for the identity of the calling thread.
pl::Dictionary fileAccessCheckAnswer(const pl::Dictionary& request);

// Answers the request on a new detached thread; nothing once the connection is gone.
void performFileAccessCheck(const pl::Dictionary& request,
                            std::shared_ptr<scanclient::IPCConnection> connection);

} // namespace tavrel::scanworker
