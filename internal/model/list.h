// A list that remembers whether it was ever given a value.
#pragma once

#include <initializer_list>
#include <utility>
#include <vector>

namespace tarnwick::model {

// List<T> is a std::vector<T> that tells a list that was never filled (a
// default-constructed one, written as JSON null) from one that was given a
// value, even an empty one (written as []). Stored capabilities keep their
// exact text when they are read and written back.
//
//   List<int> a;                         // null
//   List<int> b = std::vector<int>{};    // []
//   List<int> c{300, 600};               // [300,600]
//   a.push_back(1);                      // [1]
//   b = {};                              // [] (an empty list given as a value)
//   b = List<int>();                     // null again (or b.SetNull(true))
template <typename T>
class List : public std::vector<T> {
 public:
  using std::vector<T>::vector;  // every constructor with elements gives a filled list
  List() : null_(true) {}
  List(std::vector<T> v) : std::vector<T>(std::move(v)) {}  // NOLINT: implicit on purpose
  List(const List&) = default;
  List(List&&) noexcept = default;
  List& operator=(const List&) = default;
  List& operator=(List&&) noexcept = default;
  List& operator=(std::vector<T> v) {
    std::vector<T>::operator=(std::move(v));
    null_ = false;
    return *this;
  }
  List& operator=(std::initializer_list<T> il) {
    std::vector<T>::operator=(il);
    null_ = false;
    return *this;
  }

  // True for a list that was never filled: it is empty and nobody gave it a value.
  [[nodiscard]] bool IsNull() const { return null_ && this->empty(); }
  // Makes an empty list count as filled ([] rather than null), or as never filled.
  void SetNull(bool null) { null_ = null; }

 private:
  bool null_ = false;
};

}  // namespace tarnwick::model
