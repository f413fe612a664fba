// Chooses the display language: the page's lang parameter, then the stored choice, then the
// browser's languages as the server reports them, else English.
angular.module('quillmere.core')
    .provider('LocaleService', function () {
        'use strict';

        var _defaultLocale = 'en';
        var _availableLocales = [];
        var _localeDisplayNames = {};

        this.setDefaultLocale = function (locale) { _defaultLocale = locale; };
        this.setAvailableLocales = function (locales) { _availableLocales = locales; };
        this.setLocaleDisplayNames = function (names) { _localeDisplayNames = names; };

        this.$get = ['$http', '$translate', '$location', '$window', '$rootScope',
            function ($http, $translate, $location, $window, $rootScope) {
                var storageKey = 'QMR_LANG';

                // Only a storage that takes, returns and drops a probe value counts.
                var storage = (function () {
                    try {
                        var s = $window.localStorage;
                        var probe = '__qm_probe__';
                        s.setItem(probe, probe);
                        var ok = s.getItem(probe) === probe;
                        s.removeItem(probe);
                        return ok ? s : null;
                    } catch (e) {
                        return null;
                    }
                })();

                function useLocale(language, save2Storage) {
                    if (!language) return;
                    $translate.use(language).then(function () {
                        if (save2Storage && storage) storage.setItem(storageKey, language);
                    });
                }

                // Only a language of the list: anything else is ignored as if absent.
                function readURLParameter() {
                    return knownLocale($location.search().lang, _availableLocales);
                }

                function autoConfigLocale() {
                    var params = readURLParameter();
                    var stored = storage ? knownLocale(storage.getItem(storageKey), _availableLocales) : null;
                    if (params) {
                        useLocale(params, true);
                    } else if (stored) {
                        useLocale(stored, false);
                    } else {
                        $http.get(urlbase + '/svc/lang').then(function (response) {
                            useLocale(matchLocale(response.data || [], _availableLocales), false);
                        }, function () {
                            useLocale(_defaultLocale, false);
                        });
                    }
                }

                $rootScope.$on('$locationChangeSuccess', function () {
                    var lang = readURLParameter();
                    if (lang) useLocale(lang, false);
                });

                return {
                    autoConfigLocale: autoConfigLocale,
                    useLocale: useLocale,
                    getCurrentLocale: function () { return $translate.use(); },
                    getAvailableLocales: function () { return _availableLocales; },
                    getLocalesDisplayNames: function () { return _localeDisplayNames; }
                };
            }];
    })
    .config(['LocaleServiceProvider', function (LocaleServiceProvider) {
        'use strict';
        LocaleServiceProvider.setAvailableLocales(validLangs);
        LocaleServiceProvider.setLocaleDisplayNames(langPrettyprint);
    }]);
