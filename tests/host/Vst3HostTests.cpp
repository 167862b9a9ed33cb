// Loads the VST3 module through its entry points and checks the factory and
// the edit controller's parameters, with the six programs on parameter 2.

#include "ModuleLoader.hpp"

#include "travesty/base.h"
#include "travesty/edit_controller.h"
#include "travesty/factory.h"
#include "travesty/host.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string narrow(const int16_t* text)
{
    std::string out;
    for (; *text != 0; ++text)
        out += static_cast<char>(*text);
    return out;
}

// The smallest host context: it answers its own interfaces and creates nothing.
struct HostApplication : v3_host_application_cpp {
    HostApplication()
    {
        query_interface = [](void* self, const v3_tuid iid, void** obj) -> v3_result {
            if (v3_tuid_match(iid, v3_funknown_iid) || v3_tuid_match(iid, v3_host_application_iid))
            {
                *obj = self;
                return V3_OK;
            }
            *obj = nullptr;
            return V3_NO_INTERFACE;
        };
        ref = [](void*) -> uint32_t { return 1; };
        unref = [](void*) -> uint32_t { return 1; };
        app.get_name = [](void*, v3_str_128 name) -> v3_result {
            const char text[] = "kestro smoke host";
            for (size_t i = 0; i < sizeof(text); ++i)
                name[i] = text[i];
            return V3_OK;
        };
        app.create_instance = [](void*, v3_tuid, v3_tuid, void** obj) -> v3_result {
            *obj = nullptr;
            return V3_NO_INTERFACE;
        };
    }
};

}  // namespace

TEST(Vst3Module, FactoryAndControllerParameters)
{
    kestro_test::Module module(KESTRO_VST3_MODULE);
    ASSERT_TRUE(module.loaded()) << module.loadError();
#ifdef _WIN32
    auto initDll = module.symbol<bool (*)()>("InitDll");
    auto exitDll = module.symbol<bool (*)()>("ExitDll");
    ASSERT_NE(initDll, nullptr);
    ASSERT_NE(exitDll, nullptr);
    ASSERT_TRUE(initDll());
#else
    auto moduleEntry = module.symbol<bool (*)(void*)>("ModuleEntry");
    auto moduleExit = module.symbol<bool (*)()>("ModuleExit");
    ASSERT_NE(moduleEntry, nullptr);
    ASSERT_NE(moduleExit, nullptr);
    ASSERT_TRUE(moduleEntry(nullptr));
#endif

    auto getFactory = module.symbol<v3_plugin_factory_cpp** (*)()>("GetPluginFactory");
    ASSERT_NE(getFactory, nullptr);
    v3_plugin_factory_cpp** factory = getFactory();
    ASSERT_NE(factory, nullptr);
    ASSERT_EQ((*factory)->v1.num_classes(factory), 2);

    v3_class_info_2 controllerInfo{};
    ASSERT_EQ((*factory)->v2.get_class_info_2(factory, 1, &controllerInfo), V3_OK);
    EXPECT_STREQ(controllerInfo.name, "Tarvane Kestro");
    EXPECT_STREQ(controllerInfo.category, "Component Controller Class");

    v3_edit_controller** controller = nullptr;
    ASSERT_EQ((*factory)->v1.create_instance(factory, controllerInfo.class_id, v3_edit_controller_iid,
                                                   reinterpret_cast<void**>(&controller)), V3_OK);
    ASSERT_NE(controller, nullptr);
    HostApplication host;
    v3_funknown** hostPtr = nullptr;
    v3_funknown* hostVtable = &host;
    hostPtr = &hostVtable;
    ASSERT_EQ(v3_cpp_obj_initialize(controller, hostPtr), V3_OK);

    auto* ctrl = v3_cpp_obj(controller);
    ASSERT_EQ(ctrl->get_parameter_count(controller), 17);

    const char* titles[] = {"Buffer Size", "Sample Rate", "Current Program", "Entrada", "Golpe", "Cuerpo",
                            "Duracion", "Sensibilidad", "Tono", "Saturacion", "Original / efecto", "Salida",
                            "Bypass", "Entrada pico", "Salida pico", "Proteccion picos", "Cambio dinamico"};
    for (int32_t i = 0; i < 17; ++i)
    {
        v3_param_info info{};
        ASSERT_EQ(ctrl->get_parameter_info(controller, i, &info), V3_OK);
        EXPECT_EQ(info.param_id, static_cast<v3_param_id>(i));
        EXPECT_EQ(narrow(info.title), titles[i]);
    }

    v3_param_info program{};
    ASSERT_EQ(ctrl->get_parameter_info(controller, 2, &program), V3_OK);
    EXPECT_EQ(program.step_count, 5);
    const char* programs[] = {"01 - Inicio neutro", "02 - Kick definido", "03 - Snare con cuerpo",
                              "04 - Percusion corta", "05 - 808 con caracter", "06 - Ataque suave"};
    for (int p = 0; p < 6; ++p)
    {
        v3_str_128 text{};
        ASSERT_EQ(ctrl->get_parameter_string_for_value(controller, 2, p / 5.0, text), V3_OK);
        EXPECT_EQ(narrow(text), programs[p]);
    }

    EXPECT_EQ(v3_cpp_obj_terminate(controller), V3_OK);
    v3_cpp_obj_unref(controller);
    v3_cpp_obj_unref(factory);
#ifdef _WIN32
    EXPECT_TRUE(exitDll());
#else
    EXPECT_TRUE(moduleExit());
#endif
}
