// The stable sort of the plan's record lists: insertion sort up to 20
// records, a merge sort above. Every stable sort gives the same order; this
// one is kept so that short lists, the common case, need no scratch space.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace quillmere::windows::filesystem {

inline constexpr std::size_t kInsertionSortLimit = 20;

namespace detail {

template <class T, class Less>
void insertion_sort(std::vector<T>& records, Less& less) {
  for (std::size_t i = 1; i < records.size(); ++i) {
    T moving = std::move(records[i]);
    std::size_t j = i;
    while (j > 0 && less(moving, records[j - 1])) {
      records[j] = std::move(records[j - 1]);
      --j;
    }
    records[j] = std::move(moving);
  }
}

template <class T, class Less>
void merge_sort(std::vector<T>& records, std::vector<T>& scratch, std::size_t begin,
                std::size_t end, Less& less) {
  if (end - begin < 2) return;
  const std::size_t middle = begin + (end - begin) / 2;
  merge_sort(records, scratch, begin, middle, less);
  merge_sort(records, scratch, middle, end, less);
  std::size_t left = begin;
  std::size_t right = middle;
  std::size_t out = begin;
  // Taking the left run on ties keeps the sort stable.
  while (left < middle && right < end) {
    scratch[out++] = less(records[right], records[left]) ? std::move(records[right++])
                                                         : std::move(records[left++]);
  }
  while (left < middle) scratch[out++] = std::move(records[left++]);
  while (right < end) scratch[out++] = std::move(records[right++]);
  for (std::size_t i = begin; i < end; ++i) records[i] = std::move(scratch[i]);
}

}  // namespace detail

// `T` must be default-constructible for the merge sort's scratch space.
template <class T, class Less>
void stable_sort_records(std::vector<T>& records, Less less) {
  if (records.size() <= kInsertionSortLimit) {
    detail::insertion_sort(records, less);
    return;
  }
  std::vector<T> scratch(records.size());
  detail::merge_sort(records, scratch, 0, records.size(), less);
}

}  // namespace quillmere::windows::filesystem
