#pragma once

namespace tavorel::job {

// True for a Unicode letter (categories Lu, Ll, Lt, Lm, Lo) and for a character with a Unicode
// numeric value (decimal digits, other digits such as superscripts, numerals such as fractions).
bool is_letter_or_numeric(char32_t cp);

}  // namespace tavorel::job
