// Component description documents that tests and fuzz seeds share: one
// field and one file, once on one line as the cache writes it and once laid
// out by hand (what a reader must accept too).
//
// Thread rules: constants.
#pragma once

namespace trov::testing {

inline constexpr const char* DESCRIPTION_ONE_LINE =
    "{\"fields\": [{\"field\": 0, \"type\": 8, \"size\": 1, \"flags\": 7, \"name\": \"flags\", "
    "\"scale\": 0, \"unit\": \"\", \"min\": 0, \"max\": 4294967295}], \"files\": [{\"file\": 0, "
    "\"status\": 3}]}";
inline constexpr const char* DESCRIPTION_LAID_OUT =
    "{\n  \"fields\":[\n {\"field\":0,\"type\":8,\"size\":1,\"flags\":7,\"name\":\"flags\","
    "\"scale\":0,\"unit\":\"\",\"min\":0,\"max\":4294967295}],\n\"files\":[{\"file\":0,"
    "\"status\":3}]\n}\n";

}  // namespace trov::testing
