angular.module('quillmere.core')
    .directive('selectOnClick', ['$window', function ($window) {
        'use strict';
        return {
            restrict: 'A',
            link: function (scope, element) {
                element.on('click', function () {
                    var selection = $window.getSelection();
                    var range = $window.document.createRange();
                    range.selectNodeContents(element[0]);
                    selection.removeAllRanges();
                    selection.addRange(range);
                });
            }
        };
    }]);
