// Creating an engine instance the way the suite's engine bindings do: the class object from
// DllGetClassObject, an instance from its class factory. For tests and benchmarks, against the
// engine or its test double, whichever the program links. Test code only.
#pragma once

#include "outside/orvex/orvex_abi.h"

#include <string>

namespace orvex::testhost {

// A new instance with the caller's reference, or nullptr and the step that failed in *failure.
OrvexEngine* createEngine(std::string* failure = nullptr);

} // namespace orvex::testhost
