// Every value of every item of a PST file as our reader sees it, to compare
// a source's items with their recovered copies value by value.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace kestrova::compare {

// One item's values, flat: "p:" the item's own, "r<n>:" its recipient rows,
// "a<n>:" its attachments ("a<n>:data" the bytes, "a<n>:m." the values of an
// attached message). Keys are tags, or a named property's set and name; texts
// compare as text whatever their width; the values the store owns (ids, keys,
// sizes, numbers) and references into the store are left out, since a
// recovered file has its own.
using ItemValues = std::map<std::string, std::string>;

// The items below the top of the folder hierarchy, or every item of the file.
std::vector<ItemValues> ItemsOf(const std::string& path, bool belowTopOnly);

// Items of the source whose every value no item of the target holds, each
// with what the closest item of the same subject lacks.
std::vector<std::string> UnkeptValues(const std::string& source, const std::string& target);

}  // namespace kestrova::compare
