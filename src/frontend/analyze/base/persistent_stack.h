// PersistentStack<T>: a stack whose copies share their items, for state
// that is saved around every statement while it grows with the nesting (the
// emitter's loop names and loop permits). A copy costs one reference-count
// update however deep the stack is; a push or pop changes only the copy it
// is made on. Items are kept in a chain from the top down, released without
// recursion however long the chain.
#ifndef TALVEX_FRONTEND_ANALYZE_BASE_PERSISTENT_STACK_H_
#define TALVEX_FRONTEND_ANALYZE_BASE_PERSISTENT_STACK_H_

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

namespace frontend::analyze {

template <class T>
class PersistentStack {
 public:
  PersistentStack() = default;
  PersistentStack(const PersistentStack&) = default;
  PersistentStack(PersistentStack&& other) noexcept
      : top_(std::move(other.top_)), size_(std::exchange(other.size_, 0)) {}
  PersistentStack& operator=(const PersistentStack& other) {
    if (this != &other) release(std::exchange(top_, other.top_));
    size_ = other.size_;
    return *this;
  }
  PersistentStack& operator=(PersistentStack&& other) noexcept {
    if (this != &other) {
      release(std::exchange(top_, std::move(other.top_)));
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  ~PersistentStack() { release(std::move(top_)); }

  size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  // The top item; the stack must not be empty.
  const T& back() const noexcept { return top_->value; }
  void push_back(T value) {
    top_ = std::make_shared<Node>(Node{std::move(value), std::move(top_)});
    ++size_;
  }
  // Drops the top item; the stack must not be empty.
  void pop_back() {
    std::shared_ptr<Node> below = top_->below;
    release(std::exchange(top_, std::move(below)));
    --size_;
  }
  // The items, bottom first.
  std::vector<T> items() const {
    std::vector<T> out(size_);
    size_t at = size_;
    for (const Node* node = top_.get(); node != nullptr; node = node->below.get()) out[--at] = node->value;
    return out;
  }
  // Whether an item equals `value`, searched from the top.
  bool contains(const T& value) const {
    for (const Node* node = top_.get(); node != nullptr; node = node->below.get()) {
      if (node->value == value) return true;
    }
    return false;
  }

 private:
  struct Node {
    T value;
    std::shared_ptr<Node> below;
  };

  // Drops one reference to a chain: the nodes only it held are freed one by
  // one, so that a long chain never recurses through the destructors.
  static void release(std::shared_ptr<Node> node) noexcept {
    while (node != nullptr && node.use_count() == 1) node = std::move(node->below);
  }

  std::shared_ptr<Node> top_;
  size_t size_ = 0;
};

}  // namespace frontend::analyze

#endif  // TALVEX_FRONTEND_ANALYZE_BASE_PERSISTENT_STACK_H_
