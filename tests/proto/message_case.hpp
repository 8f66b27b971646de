#pragma once
// A message built in code, type-erased so tables can mix message types.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/message.h>
#include <google/protobuf/util/field_comparator.h>
#include <google/protobuf/util/message_differencer.h>

namespace brenvo_agent::proto::test {

using MessagePtr = std::unique_ptr<google::protobuf::Message>;
using MakeMessage = std::function<MessagePtr()>;

template <typename M, typename F>
MakeMessage make(F fill) {
  return [fill] {
    auto m = std::make_unique<M>();
    fill(*m);
    return MessagePtr(std::move(m));
  };
}

template <typename M>
MakeMessage make() {
  return [] { return MessagePtr(std::make_unique<M>()); };
}

inline MessagePtr empty_like(const google::protobuf::Message& m) { return MessagePtr(m.New()); }

inline bool same(const google::protobuf::Message& a, const google::protobuf::Message& b) {
  return google::protobuf::util::MessageDifferencer::Equals(a, b);
}

}  // namespace brenvo_agent::proto::test

namespace brenvo_agent::proto::test {

// A plain float field holding -0.0 is left out of the encoding and so decodes as
// +0.0; the two are the same value on the wire.
inline void positive_zeros(google::protobuf::Message& m) {
  using google::protobuf::FieldDescriptor;
  const auto* r = m.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  r->ListFields(m, &fields);
  for (const auto* f : fields) {
    if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      if (f->is_repeated()) {
        for (int i = 0; i < r->FieldSize(m, f); ++i) positive_zeros(*r->MutableRepeatedMessage(&m, f, i));
      } else {
        positive_zeros(*r->MutableMessage(&m, f));
      }
    } else if (!f->is_repeated() && !f->has_presence()) {
      if (f->cpp_type() == FieldDescriptor::CPPTYPE_DOUBLE && r->GetDouble(m, f) == 0.0) r->ClearField(&m, f);
      if (f->cpp_type() == FieldDescriptor::CPPTYPE_FLOAT && r->GetFloat(m, f) == 0.0f) r->ClearField(&m, f);
    }
  }
}

// Equality of the values the wire carries: a NaN equals a NaN, -0.0 equals +0.0
// in plain fields.
inline bool same_values(const google::protobuf::Message& a, const google::protobuf::Message& b,
                        std::string* report = nullptr) {
  MessagePtr a_copy(a.New()), b_copy(b.New());
  a_copy->CopyFrom(a);
  b_copy->CopyFrom(b);
  positive_zeros(*a_copy);
  positive_zeros(*b_copy);
  google::protobuf::util::DefaultFieldComparator comparator;
  comparator.set_treat_nan_as_equal(true);
  google::protobuf::util::MessageDifferencer differencer;
  differencer.set_field_comparator(&comparator);
  if (report) differencer.ReportDifferencesToString(report);
  return differencer.Compare(*a_copy, *b_copy);
}

}  // namespace brenvo_agent::proto::test
