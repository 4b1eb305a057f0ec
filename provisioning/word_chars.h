// Character classes of the parameter-file reader.
//
// Thread rules: pure functions; any thread may call them.
#pragma once

namespace zalt {

// Letters and digits of any script (Unicode letters and numbers) and "_".
bool is_word_char(char32_t c);

}  // namespace zalt
