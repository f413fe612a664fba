angular.module('quillmere.core')
    .directive('languageSelect', ['LocaleService', function (LocaleService) {
        'use strict';
        return {
            restrict: 'EA',
            template:
                '<a ng-if="visible" href="#" class="dropdown-toggle" data-toggle="dropdown" role="button">' +
                '<span class="fa fa-globe"></span>&nbsp;<span class="hidden-xs" ng-bind="currentName()"></span>' +
                ' <span class="caret"></span></a>' +
                '<ul ng-if="visible" class="dropdown-menu language-menu">' +
                '<li ng-repeat="item in locales" ng-class="{active: item.code === current()}">' +
                '<a href="#" ng-click="changeLanguage(item.code); $event.preventDefault()" ng-bind="item.name"></a></li>' +
                '</ul>',
            link: function (scope) {
                var available = LocaleService.getAvailableLocales();
                var names = LocaleService.getLocalesDisplayNames();
                scope.visible = available.indexOf('en') >= 0;
                scope.locales = available.map(function (code) {
                    return { code: code, name: names[code] || '[' + code + ']' };
                });
                scope.current = LocaleService.getCurrentLocale;
                scope.currentName = function () {
                    var code = LocaleService.getCurrentLocale();
                    if (!code) return 'English';
                    return names[code] || '[' + code + ']';
                };
                scope.changeLanguage = function (code) {
                    LocaleService.useLocale(code, true);
                };
            }
        };
    }]);
