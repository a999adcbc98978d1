// One visitor out of several lambdas, so that a switch over a std::variant reads as one case per
// alternative: std::visit(Overloaded{[](const A&) {...}, [](const B&) {...}}, v).
#pragma once

namespace kvn {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace kvn
