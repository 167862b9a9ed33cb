// How the VST3 module's objects live and die. The component, the edit
// controller and the editor view hand out interfaces of their parts (the
// audio processor, the connection points, the content scale), and hosts
// release those and the objects themselves in different orders: JUCE-based
// hosts release the component before its audio processor and connection
// point, Ardour still holds a reference to the audio processor when it
// releases the component, others release every part first. Whatever the
// order, the module prints nothing, every interface the host still holds
// keeps working, and each object is deleted exactly when the host lets go of
// the last of its interfaces.

#include "OutputCapture.hpp"
#include "Vst3Host.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

using namespace kestro_test;

namespace {

Vst3Module& lifetimeModule()
{
    static Vst3Module module(KESTRO_VST3_MODULE);
    return module;
}

// The objects and the interfaces of their parts, and what the host does with them.
enum class Part { Component, Processor, ComponentPoint, Controller, ControllerPoint, View, ViewScale, ViewPoint };
enum class Action {
    Query,       // one more reference: a query of the part's object (the view: create_view)
    Release,     // the host releases one of its references
    Connect,     // component and controller connection points, both ways
    Disconnect,
    Terminate,   // component and controller
};
struct Step {
    Action action;
    Part part;
};

Part ownerOf(Part part)
{
    switch (part)
    {
    case Part::Processor:
    case Part::ComponentPoint:
        return Part::Component;
    case Part::ControllerPoint:
        return Part::Controller;
    case Part::ViewScale:
    case Part::ViewPoint:
        return Part::View;
    default:
        return part;
    }
}

const char* nameOf(Part part)
{
    static const char* const names[] = {"component",  "audio processor",  "component connection point",
                                        "controller", "controller connection point", "view",
                                        "content scale", "view connection point"};
    return names[static_cast<int>(part)];
}

// One plug-in instance driven step by step: the component and the edit
// controller are created and initialised up front, one reference each.
class Host {
public:
    explicit Host(Vst3Module& m) : module(m)
    {
        v3_tuid componentId{}, controllerId{};
        if (!module.classId(0, componentId) || !module.classId(1, controllerId))
            return;
        void* component = nullptr;
        void* controller = nullptr;
        auto& factory = module.factoryVtable();
        if (factory.v1.create_instance(module.factory(), componentId, v3_component_iid, &component) != V3_OK
            || factory.v1.create_instance(module.factory(), controllerId, v3_edit_controller_iid, &controller) != V3_OK)
            return;
        held[Part::Component].push_back(static_cast<v3_funknown**>(component));
        held[Part::Controller].push_back(static_cast<v3_funknown**>(controller));
        ready = v3_cpp_obj_initialize(static_cast<v3_funknown**>(component), module.host().context()) == V3_OK
                && v3_cpp_obj_initialize(static_cast<v3_funknown**>(controller), module.host().context()) == V3_OK;
    }

    bool ready = false;

    // Does the step; false (with a reason) when the module refuses it.
    bool perform(const Step& step, std::string& problem)
    {
        switch (step.action)
        {
        case Action::Query: return query(step.part, problem);
        case Action::Release:
            if (held[step.part].empty())
                return (problem = std::string("no reference left to ") + nameOf(step.part)), false;
            v3_cpp_obj_unref(held[step.part].back());
            held[step.part].pop_back();
            return true;
        case Action::Connect:
        case Action::Disconnect: {
            auto* component = reinterpret_cast<v3_connection_point**>(first(Part::ComponentPoint));
            auto* controller = reinterpret_cast<v3_connection_point**>(first(Part::ControllerPoint));
            if (component == nullptr || controller == nullptr)
                return (problem = "connection points not queried"), false;
            const bool connect = step.action == Action::Connect;
            auto call = [connect](v3_connection_point** point, v3_connection_point** other) {
                return connect ? v3_cpp_obj(point)->connect(point, other) : v3_cpp_obj(point)->disconnect(point, other);
            };
            if (call(component, controller) != V3_OK || call(controller, component) != V3_OK)
                return (problem = connect ? "connect refused" : "disconnect refused"), false;
            return true;
        }
        case Action::Terminate:
            if (v3_cpp_obj_terminate(first(Part::Controller)) != V3_OK
                || v3_cpp_obj_terminate(first(Part::Component)) != V3_OK)
                return (problem = "terminate refused"), false;
            return true;
        }
        return false;
    }

    // Whether the object is still referenced by the host, directly or through a part.
    bool holds(Part object) const
    {
        for (const auto& entry : held)
            if (ownerOf(entry.first) == object && !entry.second.empty())
                return true;
        return false;
    }

    // Every interface the host still holds answers (a reference taken and given back).
    void touchAll()
    {
        for (auto& entry : held)
            for (v3_funknown** reference : entry.second)
            {
                v3_cpp_obj_ref(reference);
                v3_cpp_obj_unref(reference);
            }
    }

    bool empty() const
    {
        for (const auto& entry : held)
            if (!entry.second.empty())
                return false;
        return true;
    }

private:
    v3_funknown** first(Part part) { return held[part].empty() ? nullptr : held[part].front(); }

    bool query(Part part, std::string& problem)
    {
        static const std::map<Part, const v3_tuid*> interfaces = {
            {Part::Component, &v3_component_iid},           {Part::Processor, &v3_audio_processor_iid},
            {Part::ComponentPoint, &v3_connection_point_iid}, {Part::Controller, &v3_edit_controller_iid},
            {Part::ControllerPoint, &v3_connection_point_iid}, {Part::ViewScale, &v3_plugin_view_content_scale_iid},
            {Part::ViewPoint, &v3_connection_point_iid},
        };
        v3_funknown** reference = nullptr;
        if (part == Part::View)
        {
            auto** controller = reinterpret_cast<v3_edit_controller**>(first(Part::Controller));
            if (controller != nullptr)
                reference = reinterpret_cast<v3_funknown**>(v3_cpp_obj(controller)->create_view(controller, "editor"));
        }
        else if (v3_funknown** object = first(ownerOf(part)))
        {
            if (v3_cpp_obj_query_interface(object, *interfaces.at(part), &reference) != V3_OK)
                reference = nullptr;
        }
        if (reference == nullptr)
            return (problem = std::string("no ") + nameOf(part)), false;
        held[part].push_back(reference);
        return true;
    }

    Vst3Module& module;
    std::map<Part, std::vector<v3_funknown**>> held;
};

struct Order {
    const char* host;
    std::vector<Step> steps;
};

Step query(Part part) { return {Action::Query, part}; }
Step release(Part part) { return {Action::Release, part}; }
const Step kConnect{Action::Connect, Part::Component};
const Step kDisconnect{Action::Disconnect, Part::Component};
const Step kTerminate{Action::Terminate, Part::Component};

// Runs each order on a fresh instance. Each object holds the host application
// from its creation until it is deleted, so the host's reference count drops
// by one for every object that goes: it must drop at the release of the
// object's last interface, and not before.
void checkReleaseOrders(const std::vector<Order>& orders)
{
    ASSERT_TRUE(lifetimeModule().ready()) << lifetimeModule().error();
    Vst3HostApplication& application = lifetimeModule().host();
    for (const Order& order : orders)
    {
        SCOPED_TRACE(order.host);
        OutputCapture capture;
        {
            Host host(lifetimeModule());
            ASSERT_TRUE(host.ready);
            for (size_t i = 0; i < order.steps.size(); ++i)
            {
                const Step& step = order.steps[i];
                SCOPED_TRACE("step " + std::to_string(i + 1));
                const int before = application.references();
                std::string problem;
                ASSERT_TRUE(host.perform(step, problem)) << problem;
                host.touchAll();
                if (step.action == Action::Release)
                {
                    const Part object = ownerOf(step.part);
                    const int deleted = host.holds(object) ? 0 : 1;
                    EXPECT_EQ(before - application.references(), deleted)
                        << "releasing the " << nameOf(step.part) << (deleted ? " should delete the " : " deleted the ")
                        << nameOf(object);
                }
            }
            EXPECT_TRUE(host.empty()) << "the order leaves references behind";
        }
        EXPECT_EQ(capture.finish().text, "");
    }
}

using P = Part;

}  // namespace

TEST(Vst3Lifetime, ComponentAndControllerGoWithTheirLastInterface)
{
    checkReleaseOrders({
        {"parts first, then the objects",
         {query(P::Processor), query(P::ComponentPoint), query(P::ControllerPoint), kConnect, kDisconnect,
          release(P::ControllerPoint), release(P::ComponentPoint), release(P::Processor), kTerminate,
          release(P::Controller), release(P::Component)}},
        {"component before its audio processor and connection point (JUCE)",
         {query(P::Processor), query(P::ComponentPoint), query(P::ControllerPoint), kConnect, kDisconnect,
          kTerminate, release(P::Component), release(P::ComponentPoint), release(P::ControllerPoint),
          release(P::Processor), release(P::Controller)}},
        {"an audio-processor reference kept past the component (Ardour)",
         {query(P::Processor), query(P::Processor), query(P::Processor), release(P::Processor),
          query(P::ComponentPoint), query(P::ControllerPoint), kConnect, release(P::Processor), kDisconnect,
          release(P::ComponentPoint), release(P::ControllerPoint), kTerminate, release(P::Controller),
          release(P::Component), release(P::Processor)}},
        {"controller before its connection point",
         {query(P::ControllerPoint), query(P::ComponentPoint), kConnect, kDisconnect, kTerminate,
          release(P::Controller), release(P::ControllerPoint), release(P::Component), release(P::ComponentPoint)}},
        {"the same interfaces queried again, also after their last release",
         {query(P::Processor), query(P::Processor), release(P::Processor), release(P::Processor),
          query(P::Processor), query(P::ComponentPoint), query(P::Component), kTerminate, release(P::Component),
          release(P::Processor), release(P::Component), release(P::Controller), release(P::ComponentPoint)}},
    });
}

TEST(Vst3Lifetime, EditorViewGoesWithItsLastInterface)
{
    checkReleaseOrders({
        {"content scale first, then the view",
         {query(P::View), query(P::ViewScale), release(P::ViewScale), release(P::View), kTerminate,
          release(P::Controller), release(P::Component)}},
        {"view before its content scale",
         {query(P::View), query(P::ViewScale), release(P::View), release(P::ViewScale), kTerminate,
          release(P::Controller), release(P::Component)}},
        {"view before its connection point, then the content scale",
         {query(P::View), query(P::ViewPoint), query(P::ViewScale), release(P::View), release(P::ViewPoint),
          release(P::ViewScale), kTerminate, release(P::Controller), release(P::Component)}},
    });
}
