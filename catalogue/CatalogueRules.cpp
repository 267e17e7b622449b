#include "catalogue/CatalogueRules.h"

namespace tevra::catalogue
{
std::optional<Request> chooseRequest (const juce::String& deviceModel, int selectedIndex)
{
    struct Row
    {
        int kind;
        const char* deviceModel;
        int index;
        const char* model;
        const char* pid;
    };

    static const Row rows[] = {
        { 1, "Plimo", 0, "KR5T", "0x1A87" },
        { 2, "Plimo", 1, "KR5T_Sound", "0x1A87" },
        { 3, "Tarvo Pro", 0, "PX17", "0x1AA6" },
        { 4, "Tarvo Pro", 1, "PX17_Sound", "0x1AA6" },
    };

    for (const auto& row : rows)
        if (deviceModel == row.deviceModel && selectedIndex == row.index)
            return Request { row.kind, row.model, row.pid, "0x1ACC" };

    return std::nullopt;
}

juce::URL queryUrl (const juce::String& queryAddress, const Request& request)
{
    return juce::URL (queryAddress)
        .withParameter ("model", request.model)
        .withParameter ("pid", request.pid)
        .withParameter ("vid", request.vid);
}

namespace
{
// JUCE's JSON parser recurses once per nesting level; a hostile answer of nothing but
// brackets would exhaust the thread's stack. Real answers nest three levels deep.
bool nestsTooDeeply (const juce::String& text, int limit)
{
    int depth = 0;
    juce::juce_wchar quote = 0; // JUCE accepts strings in single quotes too
    bool escaped = false;

    for (auto p = text.getCharPointer(); ! p.isEmpty(); ++p)
    {
        const auto c = *p;

        if (quote != 0)
        {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == quote)
                quote = 0;
        }
        else if (c == '"' || c == '\'')
        {
            quote = c;
        }
        else if (c == '[' || c == '{')
        {
            if (++depth > limit)
                return true;
        }
        else if (c == ']' || c == '}')
        {
            depth = juce::jmax (0, depth - 1);
        }
    }

    return false;
}
} // namespace

ParsedAnswer parseAnswer (const juce::String& text)
{
    ParsedAnswer parsed;
    juce::var root;

    if (nestsTooDeeply (text, 64) || juce::JSON::parse (text, root).failed() || ! root.isArray())
        return parsed;

    if (root.size() == 0)
    {
        parsed.problem = AnswerProblem::empty;
        return parsed;
    }

    const auto& element = root[0];
    parsed.problem = AnswerProblem::none;

    // getProperty gives void for a missing key and for an element that is no object.
    parsed.entry.version = element.getProperty ("version", {}).toString();

    const auto firmware = element.getProperty ("firmware", {});
    parsed.entry.url = firmware.getProperty ("url", {}).toString();
    return parsed;
}

bool isAcceptableFileAddress (const juce::String& address)
{
    for (auto p = address.getCharPointer(); ! p.isEmpty(); ++p)
    {
        const auto c = *p;

        if (c <= 0x20 || c == 0x7f || c == '\\')
            return false;
    }

    const int schemeEnd = address.indexOf ("://");

    if (schemeEnd <= 0)
        return false;

    const auto scheme = address.substring (0, schemeEnd).toLowerCase();
    const auto rest = address.substring (schemeEnd + 3);

    // The authority ends at the first path, query or fragment character.
    int authorityEnd = rest.length();

    for (auto stop : { '/', '?', '#' })
    {
        const int at = rest.indexOfChar (stop);

        if (at >= 0)
            authorityEnd = juce::jmin (authorityEnd, at);
    }

    auto authority = rest.substring (0, authorityEnd);
    authority = authority.fromLastOccurrenceOf ("@", false, false);

    juce::String host;

    if (authority.startsWithChar ('['))
    {
        const int close = authority.indexOfChar (']');

        if (close < 0)
            return false;

        host = authority.substring (1, close);
    }
    else
    {
        host = authority.upToFirstOccurrenceOf (":", false, false);
    }

    host = host.toLowerCase();

    if (host.isEmpty())
        return false;

    if (scheme == "https")
        return true;

    if (scheme == "http")
        return host == "127.0.0.1" || host == "::1" || host == "localhost";

    return false;
}

juce::String displayFileName (int kind, const juce::String& version)
{
    switch (kind)
    {
        case 1: return " KR5T_" + version + ".bin";
        case 3: return " PX17_" + version + ".bin";
        default: return {};
    }
}

namespace message
{
juce::String noConnection()     { return juce::String::fromUTF8 (u8"无法连接升级服务器，请检查网络后重试"); }
juce::String unreadableAnswer() { return juce::String::fromUTF8 (u8"升级服务器的回应无法识别"); }
juce::String noFile()           { return juce::String::fromUTF8 (u8"没有找到可用的升级文件"); }
juce::String refusedAddress()   { return juce::String::fromUTF8 (u8"升级文件地址不安全，已拒绝下载"); }
juce::String downloadFailed()   { return juce::String::fromUTF8 (u8"文件下载失败，请重试"); }
juce::String fileTooLarge()     { return juce::String::fromUTF8 (u8"升级文件过大，无法下载"); }

juce::String serverError (int statusCode)
{
    return juce::String::fromUTF8 (u8"升级服务器返回错误（HTTP ") + juce::String (statusCode)
         + juce::String::fromUTF8 (u8"）");
}
} // namespace message
} // namespace tevra::catalogue
