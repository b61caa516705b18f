#pragma once

#include <nlohmann/json.hpp>

namespace kestrove {

// Every wire message keeps its members in the order they were written.
using Json = nlohmann::ordered_json;

} // namespace kestrove
