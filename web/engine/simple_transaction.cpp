#include "web/engine/simple_transaction.h"

#include "web/engine/exception.h"

namespace ZTK {

SimpleTransaction::SimpleTransaction() = default;

SimpleTransaction::~SimpleTransaction() = default;

Flow* SimpleTransaction::left() {
    return filter_.left();
}

Flow* SimpleTransaction::right() {
    return filter_.right();
}

URI SimpleTransaction::getUri() const {
    throw WebEngineException("getUri not implemented on SimpleTransaction");
}

Request& SimpleTransaction::getRequest() {
    throw WebEngineException("getRequest not implemented on SimpleTransaction");
}

Response& SimpleTransaction::getResponse() {
    throw WebEngineException("getResponse not implemented on SimpleTransaction");
}

} // namespace ZTK
