// KVQNumberFormatter: the validator of the preference panes' numeric text fields. While the user
// types it lets through only whole numbers of digits that fit the formatter's bounds, and gives
// a field whose digits were all deleted a selected "0" to type over.
//
// A formatter needs a maximum: without one every text is refused.
//
// Threads: the GUI thread.
#pragma once

#include <QValidator>
#include <cstdint>
#include <optional>

namespace tavrel::app {

class KVQNumberFormatter : public QValidator {
  public:
    // What the field does with a proposed text: keep it, refuse it, or take `replacement`
    // instead, selected whole.
    struct PartialCheck {
        bool valid = false;
        std::optional<QString> replacement;
    };

    // A formatter of a QLineEdit parent selects the replacement it gives.
    explicit KVQNumberFormatter(QObject* parent = nullptr) : QValidator(parent) {}

    std::int64_t minimum() const { return minimum_; }
    std::optional<std::int64_t> maximum() const { return maximum_; }
    void setMinimum(std::int64_t minimum) { minimum_ = minimum; }
    void setMaximum(std::int64_t maximum) { maximum_ = maximum; }

    PartialCheck isPartialStringValid(const QString& partial) const;
    State validate(QString& input, int& position) const override;

  private:
    std::int64_t minimum_ = 0;
    std::optional<std::int64_t> maximum_;
};

} // namespace tavrel::app
