// ZTK::Response: one HTTP response as the server sends it, its status line, header and body,
// read and output unchanged, with the status code, description and field access.
//
//     ZTK::Response response(&transaction);   // the transaction tells a HEAD or CONNECT request
//     std::size_t used = response.input(data, count);   // the next response's bytes stay
//
// Framing, first rule that fits: no body for a status 1xx, 204 or 304, or an answer to HEAD or
// CONNECT; chunked when chunked is the last transfer coding (a Content-Length beside it is
// ignored, as browsers do); until eos for any other transfer coding; the Content-Length; until
// eos otherwise (a status that is not a number included).
// Limit: status line and header together hold at most kMaxHeadBytes; input past that raises
// WebEngineException, as does a Content-Length that is not one decimal number.
// Threads: the thread of its engine.
// Not for: interim responses' successors (the transaction makes a second response for those).
#pragma once

#include "web/engine/http/http_message.h"

#include <memory>
#include <string>
#include <string_view>

namespace ZTK {

class Transaction;

class Response : public HTTPMessage {
  public:
    Response();
    // transaction: the exchange this response answers; not owned, it must outlive the response.
    explicit Response(Transaction* transaction);
    ~Response() override;

    // The status line's second word.
    std::string getCode() const;
    // The rest of the status line, stripped (white space only stays as it is).
    std::string getDescription() const;

    struct Impl;

  private:
    void parseFirstLine(std::string_view text) override;
    std::unique_ptr<Flow> createBody(const Message& header) override;

    std::unique_ptr<Impl> impl_;
};

} // namespace ZTK
