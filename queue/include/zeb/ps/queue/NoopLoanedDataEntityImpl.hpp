#pragma once

#include <memory>

#include <zeb/ps.hpp>

namespace orv::zeb::ps::queue {

/// A sample lent by a loaned read. The queue has already given the sample
/// up, so the loan simply shares it: getData() is the sample itself and
/// close() gives nothing back.
template <class T, class ST>
class NoopLoanedDataEntityImpl : public LoanedDataEntity<T> {
public:
    /// `sample` must not be empty.
    explicit NoopLoanedDataEntityImpl(std::shared_ptr<T> const& sample) : data(sample) {}

    T& getData() override { return *data; }
    void close() override {}

    std::shared_ptr<T> data;
};

}  // namespace orv::zeb::ps::queue
