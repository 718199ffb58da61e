#include "cloud/listing_reader.h"

#include <stdexcept>
#include <utility>

namespace skyfold {
namespace {

using nlohmann::json;

// Builds the reply as the parser reads it. The containers being filled are on a stack; a
// null on the stack stands for the listing's array, whose elements are built one at a time
// in `element_` and handed to the listing when complete.
class ListingReplyBuilder {
public:
    ListingReplyBuilder(json& root, ListedItems& listed) : root_(root), listed_(listed) {}

    bool null() { return scalar(nullptr); }
    bool boolean(bool v) { return scalar(v); }
    bool number_integer(json::number_integer_t v) { return scalar(v); }
    bool number_unsigned(json::number_unsigned_t v) { return scalar(v); }
    bool number_float(json::number_float_t v, const json::string_t&) { return scalar(v); }
    bool string(json::string_t& v) { return scalar(std::move(v)); }
    bool binary(json::binary_t& v) { return scalar(json::binary(std::move(v))); }

    bool start_object(std::size_t) {
        open(json::object());
        return true;
    }
    bool key(json::string_t& k) {
        if (inRoot()) {
            // A later "data" replaces an earlier one, and with it its listing.
            rootKey_ = k;
            listKey_ = false;
            if (k == "data") forgetListing();
        } else if (inData()) {
            listKey_ = k == "list";
            if (listKey_) forgetListing();
        }
        slot_ = &(*stack_.back())[std::move(k)];
        return true;
    }
    bool end_object() { return close(); }

    bool start_array(std::size_t) {
        if (inData() && listKey_) {
            *slot_ = json::array();  // stays empty: its elements go to the listing
            stack_.push_back(nullptr);
            return true;
        }
        open(json::array());
        return true;
    }
    bool end_array() { return close(); }

    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& e) {
        throw e;
    }

private:
    bool inRoot() const { return stack_.size() == 1 && stack_[0] == &root_; }
    bool inData() const {
        return stack_.size() == 2 && stack_[0] == &root_ && rootKey_ == "data" && stack_[1] != nullptr &&
               stack_[1]->is_object();
    }

    void forgetListing() {
        listed_.items.clear();
        listed_.malformed.clear();
    }

    // Where the next value goes: the root, the element of the listing being read, the end of
    // the array being filled, or the member whose key came last.
    json* place(json&& v) {
        if (stack_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        json* top = stack_.back();
        if (top == nullptr) {
            element_ = std::move(v);
            return &element_;
        }
        if (top->is_array()) {
            top->push_back(std::move(v));
            return &top->back();
        }
        *slot_ = std::move(v);
        return slot_;
    }
    bool scalar(json&& v) {
        if (place(std::move(v)) == &element_) finishElement();
        return true;
    }
    void open(json&& container) { stack_.push_back(place(std::move(container))); }
    bool close() {
        const json* done = stack_.back();
        stack_.pop_back();
        if (done == &element_) finishElement();
        return true;
    }
    void finishElement() {
        try {
            listed_.items.push_back(CloudItem::fromJson(element_));
        } catch (const json::exception& e) {
            if (listed_.malformed.empty()) listed_.malformed = e.what();
        }
        element_ = nullptr;
    }

    json& root_;
    ListedItems& listed_;
    std::vector<json*> stack_;
    json* slot_ = nullptr;
    json element_;
    std::string rootKey_;   // the last key read in the root object
    bool listKey_ = false;  // whether the last key read in "data" was "list"
};

}  // namespace

nlohmann::json parseListingReply(std::string_view body, ListedItems& listed) {
    listed.items.clear();
    listed.malformed.clear();
    json root;
    ListingReplyBuilder builder(root, listed);
    json::sax_parse(body.begin(), body.end(), &builder);
    return root;
}

}  // namespace skyfold
