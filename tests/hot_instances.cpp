// The template functions the sanitizer tree's tests spend most of their time in (strings, byte
// vectors, the JSON reader and writer, the tests' random numbers), compiled here optimised. This
// object is linked before all others, and the linker keeps the first copy it meets of an inline or
// template function, so the unoptimised callers everywhere call these copies. They are built with
// the same sanitizers: the checks stay, -O0's spills and calls go. Of the JSON value only the
// members every caller goes through: the whole class also builds the binary formats' readers and
// writers, which more than doubled this file's compile time for calls the tests hardly make.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <string_view>
#include <vector>

template class std::basic_string<char>;
template void std::string::_M_construct<char*>(char*, char*, std::forward_iterator_tag);
template void std::string::_M_construct<const char*>(const char*, const char*,
                                                     std::forward_iterator_tag);
template class std::basic_string_view<char>;
template struct std::less<std::string>;
template std::strong_ordering std::operator<=>
    <char, std::char_traits<char>, std::allocator<char>>(const std::string&,
                                                         const std::string&) noexcept;
template std::strong_ordering std::operator<=>
    <char, std::char_traits<char>, std::allocator<char>>(const std::string&, const char*) noexcept;
template std::ptrdiff_t std::count(std::string::const_iterator, std::string::const_iterator,
                                   const char&);
template std::string::size_type std::erase(std::string&, const char&);
template class std::istreambuf_iterator<char>;

template class std::vector<char>;
template char& std::vector<char>::emplace_back<char>(char&&);
template class __gnu_cxx::__normal_iterator<char*, std::vector<char>>;
template class __gnu_cxx::__normal_iterator<const char*, std::vector<char>>;
template class __gnu_cxx::__normal_iterator<char*, std::string>;
template class __gnu_cxx::__normal_iterator<const char*, std::string>;
template bool __gnu_cxx::operator==(
    const __gnu_cxx::__normal_iterator<char*, std::string>&,
    const __gnu_cxx::__normal_iterator<char*, std::string>&) noexcept;
template bool __gnu_cxx::operator==(
    const __gnu_cxx::__normal_iterator<const char*, std::string>&,
    const __gnu_cxx::__normal_iterator<const char*, std::string>&) noexcept;

template class std::mersenne_twister_engine<std::uint_fast32_t, 32, 624, 397, 31, 0x9908b0df, 11,
                                            0xffffffff, 7, 0x9d2c5680, 15, 0xefc60000, 18,
                                            1812433253>;

namespace nlohmann {
// The members of a value that construction, copies, moves, destruction and the type tests use.
#define UVO_JSON_VALUE_MEMBERS(J)                                                         \
  template union J::json_value;                                                           \
  template J::basic_json(value_t);                                                        \
  template J::basic_json(std::nullptr_t) noexcept;                                        \
  template J::basic_json(const J&);                                                       \
  template J::basic_json(J&&) noexcept;                                                   \
  template J::basic_json(initializer_list_t, bool, value_t);                              \
  template J::~basic_json() noexcept;                                                     \
  template J& J::operator=(J);                                                            \
  template void J::assert_invariant(bool) const noexcept;                                 \
  template void J::set_parents();                                                         \
  template J::value_t J::type() const noexcept;                                           \
  template bool J::is_null() const noexcept;                                              \
  template bool J::is_object() const noexcept;                                            \
  template bool J::is_array() const noexcept;                                             \
  template bool J::is_string() const noexcept;                                            \
  template J::size_type J::size() const noexcept;                                         \
  template bool J::empty() const noexcept;                                                \
  template void J::push_back(J&&);                                                        \
  template void J::push_back(const J&);                                                   \
  template J::reference J::operator[](typename J::object_t::key_type);                    \
  template J::const_reference J::operator[](const typename J::object_t::key_type&) const; \
  template J::string_t J::dump(int, char, bool, error_handler_t) const;

UVO_JSON_VALUE_MEMBERS(basic_json<ordered_map>)
UVO_JSON_VALUE_MEMBERS(basic_json<>)
#undef UVO_JSON_VALUE_MEMBERS
}  // namespace nlohmann

template class std::vector<nlohmann::ordered_json>;
template nlohmann::ordered_json&
std::vector<nlohmann::ordered_json>::emplace_back<nlohmann::ordered_json>(nlohmann::ordered_json&&);
template class std::vector<nlohmann::json>;
template nlohmann::json& std::vector<nlohmann::json>::emplace_back<nlohmann::json>(
    nlohmann::json&&);

namespace nlohmann::detail {
template class iterator_input_adapter<const char*>;
template class iterator_input_adapter<std::string::const_iterator>;
template class lexer<ordered_json, iterator_input_adapter<const char*>>;
template class lexer<ordered_json, iterator_input_adapter<std::string::const_iterator>>;
template class lexer<json, iterator_input_adapter<const char*>>;
template class lexer<json, iterator_input_adapter<std::string::const_iterator>>;
template class serializer<ordered_json>;
template class serializer<json>;
template class output_string_adapter<char, std::string>;
}  // namespace nlohmann::detail
