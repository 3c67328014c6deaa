// Letters and numbers from ICU's character properties.
#include <unicode/uchar.h>

#include "../letters_and_numbers.hpp"

namespace vez {

bool is_letter_or_number(std::int32_t code_point) {
  if (u_hasBinaryProperty(code_point, UCHAR_ALPHABETIC)) return true;
  switch (u_charType(code_point)) {
    case U_DECIMAL_DIGIT_NUMBER:  // Nd
    case U_LETTER_NUMBER:         // Nl
    case U_OTHER_NUMBER:          // No
      return true;
    default:
      return false;
  }
}

}  // namespace vez
