/*
 * Both sides come from one filter held by value, which lives exactly as long as the transaction.
 */
#include "web/engine/simple_transaction.h"

namespace ZTK {

SimpleTransaction::SimpleTransaction() = default;

SimpleTransaction::~SimpleTransaction() = default;

Flow* SimpleTransaction::left() {
    return filter_.left();
}

Flow* SimpleTransaction::right() {
    return filter_.right();
}

} // namespace ZTK
