// A tooltip whose text is set as text, never parsed as markup.
angular.module('quillmere.core')
    .directive('tooltip', function () {
        'use strict';
        return {
            restrict: 'A',
            link: function (scope, element, attributes) {
                $(element).tooltip({
                    html: false,
                    container: 'body',
                    title: function () { return attributes.tooltip || ''; }
                });
                scope.$on('$destroy', function () { $(element).tooltip('destroy'); });
            }
        };
    });
