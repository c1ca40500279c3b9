#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

namespace orv::zeb::opcua::detail {

struct Pending;

/// The requests still outstanding, by id. Ids are given one after the other
/// in submission order and replies mostly come in that order, so the
/// requests sit in a window that starts at the oldest one: adding, finding
/// and removing one costs no search and no allocation of its own. A request
/// left far behind (its reply has not come while thousands of later ones
/// did) moves to a map, so that the window stays short whatever happens.
class RequestWindow {
public:
    /// `pending` has the id after the last one added: ids are given in
    /// sequence, and one handed in out of it would match replies to the
    /// wrong requests, so it is refused (std::logic_error) and nothing
    /// changes.
    void add(std::shared_ptr<Pending> pending, std::uint64_t id) {
        if (next_ != 0 && id != next_)
            throw std::logic_error("request " + std::to_string(id) + " added where " + std::to_string(next_) +
                                   " was due");
        // Nothing changes unless the request is in: push_back may throw.
        if (slots_.empty()) base_ = id;
        slots_.push_back(std::move(pending));
        next_ = id + 1;
        ++count_;
        while (slots_.size() > maxSpan) {
            if (slots_.front()) stragglers_.emplace(base_, std::move(slots_.front()));
            slots_.pop_front();
            ++base_;
        }
    }

    /// The request of `id`, or null.
    Pending* find(std::uint64_t id) const {
        if (id < base_) {
            auto const found = stragglers_.find(id);
            return found == stragglers_.end() ? nullptr : found->second.get();
        }
        std::uint64_t const index = id - base_;
        return index < slots_.size() ? slots_[index].get() : nullptr;
    }

    /// Removes the request of `id` and hands it over (null if there is none).
    std::shared_ptr<Pending> take(std::uint64_t id) {
        std::shared_ptr<Pending> taken;
        if (id < base_) {
            auto const found = stragglers_.find(id);
            if (found == stragglers_.end()) return taken;
            taken = std::move(found->second);
            stragglers_.erase(found);
        } else {
            std::uint64_t const index = id - base_;
            if (index >= slots_.size()) return taken;
            taken = std::move(slots_[index]);
            while (!slots_.empty() && !slots_.front()) {
                slots_.pop_front();
                ++base_;
            }
        }
        if (taken) --count_;
        return taken;
    }

    std::size_t size() const { return count_; }

    /// Calls `f(pending)` for every request, oldest first.
    template <class F>
    void forEach(F&& f) const {
        for (auto const& [id, pending] : stragglers_) f(pending);
        for (auto const& pending : slots_)
            if (pending) f(pending);
    }

    void clear() {
        slots_.clear();
        stragglers_.clear();
        count_ = 0;
    }

private:
    static constexpr std::size_t maxSpan = 8192;

    std::deque<std::shared_ptr<Pending>> slots_;  // slots_[i] has id base_ + i; null: gone
    std::uint64_t base_ = 0;
    std::map<std::uint64_t, std::shared_ptr<Pending>> stragglers_;  // ids below base_
    std::size_t count_ = 0;
    std::uint64_t next_ = 0;  // the id due next; 0: any
};

}  // namespace orv::zeb::opcua::detail
