// The options of one engine instance: a fixed table of names the engine knows, each a decimal
// with a range or a text, with defaults, written and read back as text. Names match without
// regard to ASCII case. Most options only need to be accepted and read back (the suite's
// bindings write them whether or not this engine acts on them); the ones the engine acts on have
// typed accessors.
#pragma once

#include "outside/orvex/orvex_abi.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvex {

class Options {
  public:
    Options();

    void setDefaults();
    ORVEX_RESULT set(const char* name, uint32_t type, const char* value);
    ORVEX_RESULT get(const char* name, std::string* value) const;

    // A decimal option's value, 0 for unknown names and texts.
    int64_t number(std::string_view name) const;

    bool partialDataAllowed() const { return number("PartialDataAllowed") == 1; }
    bool threatAccumulation() const { return number("ThreatAccumulation") == 1; }
    bool applicationControl() const { return number("ApplicationControl") == 1; }

  private:
    int find(const char* name) const;

    std::vector<std::string> values_;
};

} // namespace orvex
