// MemberOf<decltype(&T::member)>: the class (`Class`) and the value type (`Value`) of a pointer to a
// data member, for tables that name a record's members (base/json_fields.h and the memory
// store's column tables).
#pragma once

namespace zuvo {

template <typename M>
struct MemberOf;
template <typename C, typename V>
struct MemberOf<V C::*> {
  using Class = C;
  using Value = V;
};

}  // namespace zuvo
