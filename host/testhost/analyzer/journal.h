// Containers that log their changes, so that a session can return to an
// earlier state: the facts of a constraint context leave with it, and what a
// query adds to the session leaves when the query ends. Going back costs
// what the changes since cost, never the size of what stays.
#ifndef TALVEX_TESTHOST_ANALYZER_JOURNAL_H_
#define TALVEX_TESTHOST_ANALYZER_JOURNAL_H_

#include <cstddef>
#include <functional>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace testhost::analyzer {

class Journal;

// One logged part of a session: it keeps what each of its changes
// replaced and tells the journal which part changed.
class Logged {
 public:
  explicit Logged(Journal& journal) : journal_(journal) {}
  Logged(const Logged&) = delete;
  Logged& operator=(const Logged&) = delete;
  virtual ~Logged() = default;

  // Undoes this part's newest change.
  virtual void UndoLast() = 0;

 protected:
  void Changed();

 private:
  Journal& journal_;
};

// The changes of every part of one session, in order. A mark is their
// count.
class Journal {
 public:
  using Mark = size_t;

  void Record(Logged* part) { changes_.push_back(part); }
  Mark Save() const { return changes_.size(); }
  // Undoes every change since `mark`, newest first.
  void Restore(Mark mark);

 private:
  std::vector<Logged*> changes_;
};

inline void Logged::Changed() { journal_.Record(this); }

template <class K, class V, class Hash = std::hash<K>>
class LoggedMap : public Logged {
 public:
  using Logged::Logged;

  const V* Find(const K& key) const {
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : &it->second;
  }
  bool Contains(const K& key) const { return map_.count(key) != 0; }
  bool empty() const { return map_.empty(); }
  // Adds key -> value unless the key is present; true when added.
  bool Insert(const K& key, V value) {
    bool added = map_.try_emplace(key, std::move(value)).second;
    if (added) Log({key, std::nullopt});
    return added;
  }
  void Set(const K& key, V value) {
    auto it = map_.find(key);
    if (it == map_.end()) {
      map_.emplace(key, std::move(value));
      Log({key, std::nullopt});
      return;
    }
    Log({key, std::move(it->second)});
    it->second = std::move(value);
  }
  void Erase(const K& key) {
    auto it = map_.find(key);
    if (it == map_.end()) return;
    Log({key, std::move(it->second)});
    map_.erase(it);
  }
  // Sets key -> value without a log entry: going back to a mark before
  // leaves it as it is now.
  void SetUnlogged(const K& key, V value) { map_.insert_or_assign(key, std::move(value)); }
  void UndoLast() override {
    Change& c = log_.back();
    if (c.old) {
      map_.insert_or_assign(c.key, std::move(*c.old));
    } else {
      map_.erase(c.key);
    }
    log_.pop_back();
  }

 private:
  struct Change {
    K key;
    std::optional<V> old;  // none: the key was added
  };
  void Log(Change c) {
    log_.push_back(std::move(c));
    Changed();
  }
  std::unordered_map<K, V, Hash> map_;
  std::vector<Change> log_;
};

template <class K, class Hash = std::hash<K>>
class LoggedSet : public Logged {
 public:
  using Logged::Logged;

  bool Contains(const K& key) const { return set_.count(key) != 0; }
  bool empty() const { return set_.empty(); }
  bool Insert(const K& key) {
    bool added = set_.insert(key).second;
    if (added) {
      log_.push_back(key);
      Changed();
    }
    return added;
  }

  void UndoLast() override {
    set_.erase(log_.back());
    log_.pop_back();
  }

 private:
  std::unordered_set<K, Hash> set_;
  std::vector<K> log_;
};

template <class T>
class LoggedVector : public Logged {
 public:
  using Logged::Logged;

  const std::vector<T>& items() const { return items_; }
  size_t size() const { return items_.size(); }
  const T& operator[](size_t i) const { return items_[i]; }
  void PushBack(T value) {
    items_.push_back(std::move(value));
    log_.push_back(std::nullopt);
    Changed();
  }
  void Set(size_t i, T value) {
    log_.push_back(std::make_pair(i, std::move(items_[i])));
    items_[i] = std::move(value);
    Changed();
  }

  void UndoLast() override {
    if (log_.back()) {
      items_[log_.back()->first] = std::move(log_.back()->second);
    } else {
      items_.pop_back();
    }
    log_.pop_back();
  }

 private:
  std::vector<T> items_;
  std::vector<std::optional<std::pair<size_t, T>>> log_;  // none: an item added
};

template <class T>
class LoggedValue : public Logged {
 public:
  LoggedValue(Journal& journal, T value) : Logged(journal), value_(std::move(value)) {}

  const T& get() const { return value_; }
  void Set(T value) {
    log_.push_back(std::move(value_));
    value_ = std::move(value);
    Changed();
  }

  void UndoLast() override {
    value_ = std::move(log_.back());
    log_.pop_back();
  }

 private:
  T value_;
  std::vector<T> log_;
};

// The states of a session's facts: each change of the facts begins a new
// one, never one seen before, and going back to a mark returns to the state
// then. Memos are kept by state.
class Epochs {
 public:
  explicit Epochs(Journal& journal) : current_(journal, 0) {}

  uint64_t current() const { return current_.get(); }
  void Begin() { current_.Set(++last_); }
  // Whether memo entries are logged (and so leave at a mark before them).
  bool logging() const { return logging_; }
  void SetLogging(bool on) { logging_ = on; }

 private:
  LoggedValue<uint64_t> current_;
  uint64_t last_ = 0;
  bool logging_ = true;
};

// Results computed in one state of the facts, each found only in the state
// it was computed in: a change of the facts leaves them in place instead of
// emptying the memo. Entries added while learning facts are not logged: a
// state left is never current again, and one returned to finds its entries
// if later states did not replace them. Entries a query adds are logged and
// leave with it, as the nodes they are about may.
template <class K, class V, class Hash = std::hash<K>>
class Memo {
 public:
  Memo(Journal& journal, const Epochs& epochs) : entries_(journal), epochs_(epochs) {}

  const V* Find(const K& key) const {
    const Entry* entry = entries_.Find(key);
    return entry != nullptr && entry->epoch == epochs_.current() ? &entry->value : nullptr;
  }
  void Insert(const K& key, V value) {
    Entry entry{epochs_.current(), std::move(value)};
    if (epochs_.logging()) {
      entries_.Set(key, std::move(entry));
    } else {
      entries_.SetUnlogged(key, std::move(entry));
    }
  }

 private:
  struct Entry {
    uint64_t epoch;
    V value;
  };
  LoggedMap<K, Entry, Hash> entries_;
  const Epochs& epochs_;
};

// Lists of values by key, each growing at its end.
template <class K, class V, class Hash = std::hash<K>>
class LoggedIndex : public Logged {
 public:
  using Logged::Logged;

  const std::vector<V>* Find(const K& key) const {
    auto it = lists_.find(key);
    return it == lists_.end() ? nullptr : &it->second;
  }
  void Append(const K& key, V value) {
    lists_[key].push_back(std::move(value));
    log_.push_back(key);
    Changed();
  }

  void UndoLast() override {
    auto it = lists_.find(log_.back());
    it->second.pop_back();
    if (it->second.empty()) lists_.erase(it);
    log_.pop_back();
  }

 private:
  std::unordered_map<K, std::vector<V>, Hash> lists_;
  std::vector<K> log_;
};

}  // namespace testhost::analyzer

#endif  // TALVEX_TESTHOST_ANALYZER_JOURNAL_H_
