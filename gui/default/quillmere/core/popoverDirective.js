// A pop-over with plain text content: the text is set as text, never parsed as markup.
angular.module('quillmere.core')
    .directive('popover', function () {
        'use strict';
        return {
            restrict: 'A',
            link: function (scope, element, attributes) {
                $(element).popover({
                    html: false,
                    trigger: attributes.trigger || 'hover',
                    placement: attributes.placement || 'bottom',
                    container: 'body',
                    content: function () { return attributes.content || ''; }
                });
                scope.$on('$destroy', function () { $(element).popover('destroy'); });
            }
        };
    });
